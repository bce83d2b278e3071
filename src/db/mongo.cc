#include "db/mongo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/reply_blocks.h"

namespace pm::db {
namespace {

// Code 16460 counts as a duplicate only when its message carries E11000, since the code by itself
// does not say what went wrong; the other three codes are enough alone.
bool IsDuplicateCode(int64_t code, std::string_view message) {
  return code == 11000 || code == 11001 || code == 12582 ||
         (code == 16460 && message.find(" E11000 ") != std::string_view::npos);
}

using metrics::DbCall;

void CountCall(DbCall call) { metrics::Process().CountDbCall(call); }

// The failure of a call, counted by its kind.
std::unexpected<Error> Failed(DbCall call, Error error) {
  metrics::Process().CountDbError(call, error.code);
  return std::unexpected(std::move(error));
}

// A refused unique key becomes kAlreadyExists, which callers can handle as an ordinary outcome,
// yet it still goes through Failed and so adds to the error metrics. Other failures get their kind
// from DriverError.
std::unexpected<Error> WriteError(DbCall call, const bson_t* reply, const bson_error_t& error) {
  if (IsDuplicateKey(reply, error)) {
    return Failed(call, Error{ErrorCode::kAlreadyExists, error.message});
  }
  return Failed(call, DriverError(error));
}

// nullptr leaves the driver's own validation on. The pointer returned otherwise belongs to holder,
// so holder must live until the driver call is over.
const bson_t* OptsValidate(bool check_keys, Bson& holder) {
  if (check_keys) return nullptr;
  BSON_APPEND_BOOL(holder.get(), "validate", false);
  return holder.get();
}

using Clock = std::chrono::steady_clock;

// A stream that failed well before its time-out could fire: the database
// closed the connection (a restart), so a second try gets a new one. The
// driver words a closed connection and a time-out alike; a closed one fails
// within milliseconds, and half the time-out keeps a time-out that fires a
// little early (the driver rounds its waits) from being taken for one.
bool ClosedConnection(const bson_error_t& e, Clock::time_point started, int32_t timeout_ms) {
  if (e.domain != MONGOC_ERROR_STREAM || e.code != MONGOC_ERROR_STREAM_SOCKET) return false;
  return timeout_ms <= 0 || Clock::now() - started < std::chrono::milliseconds(timeout_ms) / 2;
}

}  // namespace

DriverFailure FailureOf(const bson_error_t& e) { return DriverFailure{e.domain, e.code, e.message}; }

// Only the error domain decides the kind: stream, server selection and client errors mean the
// server was not reached, and the rest become kInternal. The numeric code is dropped here, so a
// caller that needs it must take the DriverFailure.
Error DriverError(const DriverFailure& f) {
  const bool unreachable = f.domain == MONGOC_ERROR_STREAM ||
                           f.domain == MONGOC_ERROR_SERVER_SELECTION ||
                           f.domain == MONGOC_ERROR_CLIENT;
  return Error{unreachable ? ErrorCode::kUnavailable : ErrorCode::kInternal, f.message};
}

Error DriverError(const bson_error_t& e) { return DriverError(FailureOf(e)); }

// The driver ends iteration the same way at the last document and on a failure, so this has to be
// asked after the loop to tell a complete result from a cut one.
DriverResult<void> Cursor::DriverStatus() const {
  bson_error_t error;
  if (mongoc_cursor_error(cursor_.get(), &error)) return std::unexpected(FailureOf(error));
  return {};
}

pm::Status Cursor::Status() const {
  if (auto st = DriverStatus(); !st) return std::unexpected(DriverError(st.error()));
  return {};
}

Cursor::Cursor(mongoc_cursor_t* c, bool adapt_batches, int32_t socket_timeout_ms)
    : cursor_(c), adapt_batches_(adapt_batches), socket_timeout_ms_(socket_timeout_ms) {
  if (c != nullptr) TransferBegins();
}

bool Cursor::FirstNext(const bson_t** doc) {
  first_asked_ = true;
  const Clock::time_point started = Clock::now();
  if (!mongoc_cursor_next(cursor_.get(), doc)) {
    bson_error_t error;
    if (!mongoc_cursor_error(cursor_.get(), &error) ||
        !ClosedConnection(error, started, socket_timeout_ms_)) {
      CountFailure();
      return false;
    }
    // Nothing was handed out: the same query from its start, once.
    CountCall(DbCall::kFind);
    TransferBegins();
    cursor_.reset(mongoc_cursor_clone(cursor_.get()));
    if (!mongoc_cursor_next(cursor_.get(), doc)) {
      CountFailure();
      return false;
    }
  }
  if (adapt_batches_) AdaptBatchSize((*doc)->len);
  return true;
}

void Cursor::Deleter::operator()(mongoc_cursor_t* c) const {
  mongoc_cursor_destroy(c);
  TransferEnds();
}

void Cursor::AdaptBatchSize(uint32_t document_bytes) {
  ++read_;
  largest_document_ = std::max(largest_document_, document_bytes);
  const int64_t fitting = kTargetReplyBytes / std::max<uint32_t>(1, largest_document_);
  const auto batch = static_cast<uint32_t>(
      std::max<int64_t>(1, std::min<int64_t>(fitting, static_cast<int64_t>(read_))));
  if (batch == batch_size_) return;
  batch_size_ = batch;
  mongoc_cursor_set_batch_size(cursor_.get(), batch);
}

// The flag is set even when the cursor has no error, so a call made before reading has ended uses
// up the one count.
void Cursor::CountFailure() {
  if (failure_counted_) return;
  failure_counted_ = true;
  bson_error_t error;
  if (mongoc_cursor_error(cursor_.get(), &error)) (void)Failed(DbCall::kFind, DriverError(error));
}

Collection::Collection(const PooledClient& client, const std::string& database,
                       std::string_view name)
    : coll_(mongoc_client_get_collection(client.get(), database.c_str(),
                                         std::string(name).c_str())),
      socket_timeout_ms_(mongoc_uri_get_option_as_int32(mongoc_client_get_uri(client.get()),
                                                        MONGOC_URI_SOCKETTIMEOUTMS,
                                                        MONGOC_DEFAULT_SOCKETTIMEOUTMS)) {}

Collection Database::GetCollection(const PooledClient& client, std::string_view name) const {
  return Collection(client, name_, name);
}

namespace {

// One entry of a write reply's writeErrors array; index -1 and code 0 for an
// entry that is not a document or lacks them.
struct WriteErrorEntry {
  int64_t index = -1;
  int64_t code = 0;
  std::string message;
};

// The entries of reply's writeErrors array, in reply order; nullopt when the
// reply has no such array.
std::optional<std::vector<WriteErrorEntry>> WriteErrorsOf(const bson_t* reply) {
  bson_iter_t it;
  bson_iter_t errors;
  if (reply == nullptr || !bson_iter_init_find(&it, reply, "writeErrors") ||
      !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &errors)) {
    return std::nullopt;
  }
  std::vector<WriteErrorEntry> out;
  while (bson_iter_next(&errors)) {
    // Added before the type check, so a malformed entry still stands in the list with code 0 and
    // keeps IsDuplicateKey from reporting a pure duplicate.
    WriteErrorEntry& e = out.emplace_back();
    bson_iter_t entry;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &entry)) continue;
    while (bson_iter_next(&entry)) {
      const char* key = bson_iter_key(&entry);
      if (std::strcmp(key, "index") == 0 && BSON_ITER_HOLDS_NUMBER(&entry)) {
        e.index = bson_iter_as_int64(&entry);
      } else if (std::strcmp(key, "code") == 0 && BSON_ITER_HOLDS_NUMBER(&entry)) {
        e.code = bson_iter_as_int64(&entry);
      } else if (std::strcmp(key, "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(&entry)) {
        uint32_t len = 0;
        const char* text = bson_iter_utf8(&entry, &len);
        e.message.assign(text, len);
      }
    }
  }
  return out;
}

}  // namespace

bool IsDuplicateKey(const bson_t* reply, const bson_error_t& error) {
  // Each write error must be a duplicate: codes 11000 and 11000 give true, 11000 and 50 give
  // false, so another failure is not hidden behind a duplicate. An empty array falls through to
  // the call's own error, because all_of would be true for it.
  if (auto errors = WriteErrorsOf(reply); errors && !errors->empty()) {
    return std::all_of(errors->begin(), errors->end(), [](const WriteErrorEntry& e) {
      return IsDuplicateCode(e.code, e.message);
    });
  }
  return IsDuplicateCode(error.code, error.message);
}

namespace {

// After a second try of an insert met a duplicate key: whether the
// document stored under doc's _id is doc, which the first try then wrote
// though its answer was lost. Anything else (another document, one the
// database gave back in another form, a failed read) is not known to be
// ours.
bool StoredAlready(const Collection& c, const bson_t* doc) {
  bson_iter_t id;
  if (!bson_iter_init_find(&id, doc, "_id")) return false;
  Bson filter;
  if (!bson_append_iter(filter.get(), "_id", 3, &id)) return false;
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  Cursor cursor = Find(c, filter.get(), opts.get());
  const bson_t* stored = nullptr;
  return cursor.Next(&stored) && bson_equal(stored, doc);
}

}  // namespace

Status InsertOne(const Collection& c, const bson_t* doc, bool check_keys) {
  Bson opts;
  const bson_t* insert_opts = OptsValidate(check_keys, opts);
  const Clock::time_point started = Clock::now();
  CountCall(DbCall::kInsert);
  DriverReply reply;
  bson_error_t error;
  if (mongoc_collection_insert_one(c.get(), doc, insert_opts, reply.get(), &error)) return {};
  // Without its _id the driver would give the second try another one.
  if (!ClosedConnection(error, started, c.socket_timeout_ms()) || !bson_has_field(doc, "_id")) {
    return WriteError(DbCall::kInsert, reply.get(), error);
  }
  CountCall(DbCall::kInsert);
  DriverReply again;
  bson_error_t again_error;
  if (mongoc_collection_insert_one(c.get(), doc, insert_opts, again.get(), &again_error)) return {};
  if (!IsDuplicateKey(again.get(), again_error)) {
    return WriteError(DbCall::kInsert, again.get(), again_error);
  }
  if (StoredAlready(c, doc)) return {};
  // The first try's outcome stays unknown.
  return Failed(DbCall::kInsert, DriverError(error));
}

namespace {

// The write error of reply with the lowest index: its index, and the error.
std::optional<std::pair<size_t, Error>> FirstWriteError(const bson_t* reply) {
  std::optional<std::pair<size_t, Error>> first;
  auto errors = WriteErrorsOf(reply);
  if (!errors) return first;
  for (WriteErrorEntry& e : *errors) {
    if (e.index < 0 || (first && static_cast<size_t>(e.index) >= first->first)) continue;
    const ErrorCode kind =
        IsDuplicateCode(e.code, e.message) ? ErrorCode::kAlreadyExists : ErrorCode::kInternal;
    first.emplace(static_cast<size_t>(e.index), Error{kind, std::move(e.message)});
  }
  return first;
}

bool AllHaveIds(const std::vector<Bson>& docs) {
  return std::all_of(docs.begin(), docs.end(),
                     [](const Bson& d) { return bson_has_field(d.get(), "_id"); });
}

}  // namespace

Status InsertMany(const Collection& c, const std::vector<Bson>& docs, int64_t& inserted) {
  inserted = 0;
  Bson opts;
  // The driver takes an array of pointers (bson_t is over-aligned, so no
  // std::vector of them).
  auto in = std::make_unique<const bson_t*[]>(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) in[i] = docs[i].get();
  // After a closed connection the insert is tried once more from where it
  // stood; a duplicate key there may be the first try's write (InsertOne).
  std::optional<Error> unknown;
  size_t first = 0;
  while (first < docs.size()) {
    const Clock::time_point started = Clock::now();
    CountCall(DbCall::kInsert);
    DriverReply reply;
    bson_error_t error;
    if (mongoc_collection_insert_many(c.get(), in.get() + first, docs.size() - first,
                                      OptsValidate(true, opts), reply.get(), &error)) {
      break;
    }
    auto refused = FirstWriteError(reply.get());
    if (!refused) {
      if (!unknown && AllHaveIds(docs) && ClosedConnection(error, started, c.socket_timeout_ms())) {
        unknown = DriverError(error);
        continue;
      }
      bson_iter_t it;
      if (bson_iter_init_find(&it, reply.get(), "insertedCount")) {
        inserted = static_cast<int64_t>(first) + bson_iter_as_int64(&it);
      }
      if (unknown && IsDuplicateKey(reply.get(), error)) return Failed(DbCall::kInsert, *unknown);
      return WriteError(DbCall::kInsert, reply.get(), error);
    }
    const size_t at = first + refused->first;
    inserted = static_cast<int64_t>(at);
    if (unknown && refused->second.code == ErrorCode::kAlreadyExists) {
      if (StoredAlready(c, docs[at].get())) {
        first = at + 1;
        continue;
      }
      return Failed(DbCall::kInsert, *unknown);
    }
    return Failed(DbCall::kInsert, std::move(refused->second));
  }
  inserted = static_cast<int64_t>(docs.size());
  return {};
}

std::vector<Status> InsertEach(const Collection& c, const std::vector<Bson>& docs,
                               bool check_keys) {
  // Ordered inserts, resumed after a refused document so that each
  // document gets its own outcome; at most 100 documents each, since
  // FerretDB goes on past a failure in later chunks of 100.
  constexpr size_t kChunk = 100;
  std::vector<Status> out(docs.size());
  Bson opts;
  const bson_t* insert_opts = OptsValidate(check_keys, opts);
  auto in = std::make_unique<const bson_t*[]>(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) in[i] = docs[i].get();
  // After a closed connection, the documents up to `unknown_end` are tried
  // once more; a duplicate key among them may be the first try's write.
  const bool all_have_ids = AllHaveIds(docs);
  bool tried_again = false;
  size_t unknown_end = 0;
  std::optional<Error> unknown;  // the failure that left them unknown
  size_t first = 0;
  while (first < docs.size()) {
    const size_t n = std::min(docs.size() - first, kChunk);
    const Clock::time_point started = Clock::now();
    CountCall(DbCall::kInsert);
    DriverReply reply;
    bson_error_t error;
    if (mongoc_collection_insert_many(c.get(), in.get() + first, n, insert_opts, reply.get(),
                                      &error)) {
      first += n;
      continue;
    }
    // An ordered insert stops at its first refused document: the ones
    // before it are in, it gets its own error, the ones after it are tried
    // again. Without a refused document the call failed as a whole.
    auto refused = FirstWriteError(reply.get());
    if (!refused || refused->first >= n) {
      if (!tried_again && all_have_ids && ClosedConnection(error, started, c.socket_timeout_ms())) {
        tried_again = true;
        unknown_end = first + n;
        unknown = DriverError(error);
        continue;
      }
      const auto failed = Failed(DbCall::kInsert, DriverError(error));
      for (size_t i = first; i < docs.size(); ++i) out[i] = failed;
      break;
    }
    const size_t at = first + refused->first;
    if (at < unknown_end && refused->second.code == ErrorCode::kAlreadyExists) {
      if (!StoredAlready(c, docs[at].get())) out[at] = Failed(DbCall::kInsert, *unknown);
    } else {
      out[at] = Failed(DbCall::kInsert, std::move(refused->second));
    }
    first = at + 1;
  }
  return out;
}

Status ReplaceOne(const Collection& c, const bson_t* filter,
                                        const bson_t* replacement, bool check_keys) {
  CountCall(DbCall::kReplace);
  Bson opts;
  DriverReply reply;
  bson_error_t error;
  const bool ok = mongoc_collection_replace_one(c.get(), filter, replacement,
                                                OptsValidate(check_keys, opts), reply.get(), &error);
  if (!ok) return WriteError(DbCall::kReplace, reply.get(), error);
  bson_iter_t it;
  // Tests the matched count, not the modified one, so replacing a document with an identical one
  // succeeds. Nothing is inserted when the filter matches nothing, and that outcome is not counted
  // as an error.
  if (bson_iter_init_find(&it, reply.get(), "matchedCount") && bson_iter_as_int64(&it) == 0) {
    return NotFoundError("not found");
  }
  return {};
}

Result<int64_t> UpdateOne(const Collection& c, const bson_t* filter, const bson_t* update,
                          bool upsert) {
  CountCall(DbCall::kUpdate);
  Bson opts;
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  DriverReply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(c.get(), filter, update, opts.get(), reply.get(), &error)) {
    return WriteError(DbCall::kUpdate, reply.get(), error);
  }
  bson_iter_t it;
  int64_t matched = 0;
  if (bson_iter_init_find(&it, reply.get(), "matchedCount")) matched = bson_iter_as_int64(&it);
  if (bson_iter_init_find(&it, reply.get(), "upsertedCount")) matched += bson_iter_as_int64(&it);
  return matched;
}

Status DeleteOne(const Collection& c, const bson_t* filter) {
  CountCall(DbCall::kDelete);
  DriverReply reply;
  bson_error_t error;
  if (!mongoc_collection_delete_one(c.get(), filter, nullptr, reply.get(), &error)) {
    return WriteError(DbCall::kDelete, reply.get(), error);
  }
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "deletedCount") && bson_iter_as_int64(&it) == 0) {
    return NotFoundError("not found");
  }
  return {};
}

// Unlike DeleteOne, matching nothing is a success with 0.
Result<int64_t> DeleteMany(const Collection& c, const bson_t* filter) {
  CountCall(DbCall::kDeleteMany);
  DriverReply reply;
  bson_error_t error;
  if (!mongoc_collection_delete_many(c.get(), filter, nullptr, reply.get(), &error)) {
    return WriteError(DbCall::kDeleteMany, reply.get(), error);
  }
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply.get(), "deletedCount")) return bson_iter_as_int64(&it);
  return 0;
}

Result<int64_t> CountDocuments(const Collection& c, const bson_t* filter) {
  const Clock::time_point started = Clock::now();
  CountCall(DbCall::kCount);
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(c.get(), filter, nullptr, nullptr, nullptr, &error);
  if (n < 0 && ClosedConnection(error, started, c.socket_timeout_ms())) {
    CountCall(DbCall::kCount);
    n = mongoc_collection_count_documents(c.get(), filter, nullptr, nullptr, nullptr, &error);
  }
  if (n < 0) return Failed(DbCall::kCount, DriverError(error));
  return n;
}

Cursor Find(const Collection& c, const bson_t* filter, const bson_t* opts) {
  CountCall(DbCall::kFind);
  // A single batch is sized by its caller already, and there is no later one.
  bson_iter_t it;
  const bool single_batch = opts != nullptr && bson_iter_init_find(&it, opts, "singleBatch") &&
                            bson_iter_as_bool(&it);
  return Cursor(mongoc_collection_find_with_opts(c.get(), filter, opts, nullptr), !single_batch,
                c.socket_timeout_ms());
}

// A collection that does not exist counts as dropped, so the call can be repeated. Other failures
// are counted by mapped kind but returned raw, with domain and code kept for callers that tell
// them apart.
DriverResult<void> DropCollectionOrDriverError(const Collection& c) {
  CountCall(DbCall::kDropCollection);
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(c.get(), nullptr, &error)) {
    // MongoDB before 7.0 reports a missing collection as "ns not found" (26).
    if (error.code == 26 || std::strstr(error.message, "ns not found") != nullptr) return {};
    (void)Failed(DbCall::kDropCollection, DriverError(error));
    return std::unexpected(FailureOf(error));
  }
  return {};
}

Status DropCollection(const Collection& c) {
  // The failure was counted inside the call, so it is only converted here; going through Failed
  // again would count it twice.
  if (auto st = DropCollectionOrDriverError(c); !st) return std::unexpected(DriverError(st.error()));
  return {};
}

Result<std::vector<std::string>> CollectionNames(const PooledClient& client,
                                                const std::string& database,
                                                std::string_view prefix) {
  CountCall(DbCall::kFind);
  std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)> d(
      mongoc_client_get_database(client.get(), database.c_str()), &mongoc_database_destroy);
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(d.get(), nullptr, &error);
  if (names == nullptr) return Failed(DbCall::kFind, DriverError(error));
  std::vector<std::string> out;
  for (char** n = names; *n != nullptr; ++n) {
    if (std::string_view(*n).starts_with(prefix)) out.emplace_back(*n);
  }
  bson_strfreev(names);
  return out;
}

Status DropDatabase(const Database& db) {
  CountCall(DbCall::kDropDatabase);
  PooledClient client = db.Client();
  // Declared after client, so it is destroyed first, while the client it came from is still
  // leased.
  std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)> d(
      mongoc_client_get_database(client.get(), db.name().c_str()), &mongoc_database_destroy);
  bson_error_t error;
  if (!mongoc_database_drop_with_opts(d.get(), nullptr, &error)) {
    return Failed(DbCall::kDropDatabase, DriverError(error));
  }
  return {};
}

}  // namespace pm::db
