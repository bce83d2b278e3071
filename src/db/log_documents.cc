/*
 * Turns a log intent into its BSON document and back, with the _id filters, field readers and
 * single-document find that go with it. IntentDocument and IntentFrom must agree on each key and
 * its type, since a field that is absent reads back as a default or stays unset, without an error.
 * Optional fields rely on this: they are left out on writing.
 */
#include "db/log_documents.h"

#include "db/bson_fields.h"

namespace pm::db {

Bson TextIdFilter(std::string_view id) {
  Bson filter;
  AppendText(filter.get(), "_id", id);
  return filter;
}

Bson NumberIdFilter(int64_t id) {
  Bson filter;
  BSON_APPEND_INT64(filter.get(), "_id", id);
  return filter;
}

std::string TextOf(const bson_t* doc, const char* key) {
  std::string out;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key)) ReadText(&it, out);
  return out;
}

int64_t IntegerOf(const bson_t* doc, const char* key, int64_t missing) {
  int64_t out = missing;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key)) ReadInteger(&it, out);
  return out;
}

// Milliseconds since the Unix epoch; 0 when the key is absent or holds another type, so expires
// must be written as a date.
int64_t DateOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_DATE_TIME(&it)) {
    return bson_iter_date_time(&it);
  }
  return 0;
}

Bson IntentDocument(const LogIntent& in) {
  Bson doc;
  BSON_APPEND_INT64(doc.get(), "_id", in.seq);
  AppendText(doc.get(), "kind", in.kind);
  AppendText(doc.get(), "id", in.id);
  AppendText(doc.get(), "oid", in.oid);
  AppendText(doc.get(), "before", in.before);
  AppendText(doc.get(), "after", in.after);
  AppendText(doc.get(), "leaf", in.leaf);
  // Only in version 2 intents, so that older ones keep their form.
  if (in.version != 1) BSON_APPEND_INT64(doc.get(), "v", in.version);
  if (in.created) BSON_APPEND_INT64(doc.get(), "created", *in.created);
  // Only in a head's intent.
  if (in.tree_size) BSON_APPEND_INT64(doc.get(), "size", *in.tree_size);
  if (in.log_size) BSON_APPEND_INT64(doc.get(), "log", *in.log_size);
  AppendText(doc.get(), "time", in.time);
  AppendText(doc.get(), "holder", in.holder);
  AppendText(doc.get(), "lock", in.lock);
  AppendText(doc.get(), "token", in.token);
  // Only in a move's intent, so that other intents keep their form.
  if (!in.to.empty()) AppendText(doc.get(), "to", in.to);
  // The token goes only with its lock: one set without also_lock is dropped and reads back empty.
  if (!in.also_lock.empty()) {
    AppendText(doc.get(), "also_lock", in.also_lock);
    AppendText(doc.get(), "also_token", in.also_token);
  }
  BSON_APPEND_DATE_TIME(doc.get(), "expires", in.expires_ms);
  AppendText(doc.get(), "state", in.state);
  // Only when made, so that an intent written without a key keeps the old
  // form.
  if (!in.mac.empty()) AppendText(doc.get(), "mac", in.mac);
  return doc;
}

LogIntent IntentFrom(const bson_t* doc) {
  LogIntent in;
  in.seq = IntegerOf(doc, "_id");
  in.kind = TextOf(doc, "kind");
  in.id = TextOf(doc, "id");
  in.oid = TextOf(doc, "oid");
  in.before = TextOf(doc, "before");
  in.after = TextOf(doc, "after");
  in.leaf = TextOf(doc, "leaf");
  // Version 1 is stored without "v", so absence must read as 1; a version 2 intent stores 2 and
  // reads back 2.
  in.version = IntegerOf(doc, "v", 1);
  // Stays unset unless an int64 is stored, which keeps a stored 0 apart from no value.
  if (bson_iter_t it; bson_iter_init_find(&it, doc, "created") && BSON_ITER_HOLDS_INT64(&it)) {
    in.created = bson_iter_int64(&it);
  }
  for (auto [key, out] : {std::pair{"size", &in.tree_size}, std::pair{"log", &in.log_size}}) {
    if (bson_iter_t it; bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_INT64(&it)) {
      *out = bson_iter_int64(&it);
    }
  }
  in.time = TextOf(doc, "time");
  in.holder = TextOf(doc, "holder");
  in.lock = TextOf(doc, "lock");
  in.token = TextOf(doc, "token");
  in.to = TextOf(doc, "to");
  in.also_lock = TextOf(doc, "also_lock");
  in.also_token = TextOf(doc, "also_token");
  in.expires_ms = DateOf(doc, "expires");
  in.state = TextOf(doc, "state");
  in.mac = TextOf(doc, "mac");
  return in;
}

Result<std::optional<Bson>> FindOne(const Collection& c, const bson_t* filter) {
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  Cursor cursor = Find(c, filter, opts.get());
  const bson_t* doc = nullptr;
  // The document belongs to the cursor, which ends with this call, so the caller gets a copy.
  if (cursor.Next(&doc)) return std::optional<Bson>(Bson::Copy(doc));
  // Next gives false both at the end and on failure; only the status tells a failed read from no
  // match.
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return std::optional<Bson>();
}

}  // namespace pm::db
