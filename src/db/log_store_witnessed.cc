// LogStore's witnessed collection: what the lease holder shares with the
// log's other processes about its witnesses (docs/witnesses.md). Two
// documents at most, "cosigned" and "alarms", so the find every process
// makes each second scans two (FerretDB scans a collection per query).
#include <string>

#include "db/bson_fields.h"
#include "db/log_documents.h"
#include "db/log_store.h"

namespace pm::db {
namespace {

constexpr const char* kWitnessed = "witnessed";
constexpr std::string_view kCosignedId = "cosigned";
constexpr std::string_view kAlarmsId = "alarms";

}  // namespace

Status LogStore::PutCosigned(int64_t size, std::string_view note) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kWitnessed);
  Bson doc;
  AppendText(doc.get(), "_id", kCosignedId);
  BSON_APPEND_INT64(doc.get(), "size", size);
  AppendText(doc.get(), "note", note);
  // {_id: "cosigned", size: {$lte: size}}
  Bson filter = TextIdFilter(kCosignedId);
  bson_t at_most;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "size", &at_most);
  BSON_APPEND_INT64(&at_most, "$lte", size);
  bson_append_document_end(filter.get(), &at_most);
  Status replaced = ReplaceOne(c, filter.get(), doc.get(), true);
  if (replaced || replaced.error().code != ErrorCode::kNotFound) return replaced;
  // None stored, or a larger one: an insert tells them apart, and a
  // duplicate key leaves the larger one.
  Status inserted = InsertOne(c, doc.get(), true);
  if (!inserted && inserted.error().code == ErrorCode::kAlreadyExists) return {};
  return inserted;
}

Status LogStore::PutWitnessAlarms(const std::vector<std::string>& alarms) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kWitnessed);
  const Bson filter = TextIdFilter(kAlarmsId);
  Bson update;
  bson_t set;
  bson_t list;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_ARRAY_BEGIN(&set, "alarms", &list);
  for (size_t i = 0; i < alarms.size(); ++i) AppendText(&list, std::to_string(i).c_str(), alarms[i]);
  bson_append_array_end(&set, &list);
  bson_append_document_end(update.get(), &set);
  auto n = UpdateOne(c, filter.get(), update.get(), true);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

Result<Witnessed> LogStore::GetWitnessed() const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kWitnessed);
  const Bson filter;
  Cursor cursor = Find(c, filter.get(), nullptr);
  Witnessed out;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    const std::string id = TextOf(doc, "_id");
    if (id == kCosignedId) {
      out.size = IntegerOf(doc, "size");
      out.note = TextOf(doc, "note");
    } else if (id == kAlarmsId) {
      bson_iter_t it;
      bson_iter_t item;
      if (bson_iter_init_find(&it, doc, "alarms") && BSON_ITER_HOLDS_ARRAY(&it) &&
          bson_iter_recurse(&it, &item)) {
        while (bson_iter_next(&item)) ReadText(&item, out.alarms.emplace_back());
      }
    }
  }
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace pm::db
