// LogStore's entries, its state and the integrator's lease (docs/log.md,
// "The log database").
#include <string>

#include "db/bson_fields.h"
#include "db/log_documents.h"
#include "db/log_store.h"

namespace pm::db {
namespace {

// Writes and reads numbered log entries, and keeps three single documents that separate processes
// coordinate through: the log's state (_id "log"), the sequence number stored in kMac (_id
// "intents") and the lease (_id "integrator"). Nothing is cached here, so every call asks the
// database. Agreement between writers rests on unique _ids and on filters that name the expected
// old values: a writer that comes second meets a duplicate key or matches nothing, and learns from
// the result that it lost.
constexpr const char* kEntries = "entries";
constexpr const char* kState = "state";
constexpr const char* kLease = "lease";
constexpr const char* kMac = "mac";

}  // namespace

namespace {
// The index is the _id, so an index can be stored once only: a second insert of it fails and
// leaves the first text in place.
Bson EntryDocument(int64_t index, int64_t seq, std::string_view text) {
  Bson doc;
  BSON_APPEND_INT64(doc.get(), "_id", index);
  BSON_APPEND_INT64(doc.get(), "seq", seq);
  AppendText(doc.get(), "text", text);
  return doc;
}
}  // namespace

Status LogStore::InsertEntry(int64_t index, int64_t seq, std::string_view text) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kEntries);
  const Bson doc = EntryDocument(index, seq, text);
  return InsertOne(c, doc.get(), true);
}

// Texts take consecutive indexes: with first_index 100, three texts become entries 100, 101 and
// 102. seqs must be at least as long as texts, since seqs[i] goes with texts[i].
std::vector<Status> LogStore::InsertEntries(int64_t first_index, const std::vector<int64_t>& seqs,
                                            const std::vector<std::string>& texts) const {
  std::vector<Bson> docs;
  docs.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    docs.push_back(EntryDocument(first_index + static_cast<int64_t>(i), seqs[i], texts[i]));
  }
  PooledClient client = db_.Client();
  const Collection c = Get(client, kEntries);
  return InsertEach(c, docs, true);
}

Result<std::optional<std::string>> LogStore::Entry(int64_t index) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kEntries);
  const Bson filter = NumberIdFilter(index);
  auto doc = FindOne(c, filter.get());
  if (!doc) return std::unexpected(std::move(doc.error()));
  // An index not stored yet is an empty optional, not an error.
  if (!doc->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(TextOf((*doc)->get(), "text"));
}

Result<LogState> LogStore::State() const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kState);
  const Bson filter = TextIdFilter("log");
  auto doc = FindOne(c, filter.get());
  if (!doc) return std::unexpected(std::move(doc.error()));
  LogState state;
  // A log without a state document yields a default LogState, which is no error either.
  if (!doc->has_value()) return state;
  state.size = IntegerOf((*doc)->get(), "size");
  state.next_seq = IntegerOf((*doc)->get(), "next_seq", 1);
  state.checkpoint = TextOf((*doc)->get(), "checkpoint");
  return state;
}

// Compare and swap: stores to only while the stored state still has the size and next_seq of from.
// True means this call moved the state, false that another writer got there first, and an error
// that the outcome is not known to be either.
Result<bool> LogStore::AdvanceState(const LogState& from, const LogState& to) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kState);
  Bson doc;
  AppendText(doc.get(), "_id", "log");
  BSON_APPEND_INT64(doc.get(), "size", to.size);
  BSON_APPEND_INT64(doc.get(), "next_seq", to.next_seq);
  AppendText(doc.get(), "checkpoint", to.checkpoint);
  if (from.size == 0 && from.next_seq == 1 && from.checkpoint.empty()) {
    // The first state: an insert, which a second integrator's meets as a
    // duplicate key; or an initial document written by an earlier run.
    Status st = InsertOne(c, doc.get(), true);
    if (st) return true;
    if (st.error().code != ErrorCode::kAlreadyExists) return std::unexpected(st.error());
  }
  // Also reached when the insert above met an existing document: the filter then asks for size 0
  // and next_seq 1, so a log that has already advanced is not reset.
  Bson filter = TextIdFilter("log");
  BSON_APPEND_INT64(filter.get(), "size", from.size);
  BSON_APPEND_INT64(filter.get(), "next_seq", from.next_seq);
  Status st = ReplaceOne(c, filter.get(), doc.get(), true);
  if (!st && st.error().code == ErrorCode::kNotFound) return false;
  if (!st) return std::unexpected(st.error());
  return true;
}

// Returns the stored number, or nothing when there is none and mark is false. With mark, it stores
// one above the highest intent: 42 if that is 41, 1 if there are no intents. Once stored, the
// number is not changed here.
Result<std::optional<int64_t>> LogStore::MacFrom(bool mark) const {
  const Bson filter = TextIdFilter("intents");
  auto read = [&]() -> Result<std::optional<int64_t>> {
    PooledClient client = db_.Client();
    const Collection c = Get(client, kMac);
    auto doc = FindOne(c, filter.get());
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->has_value()) return std::optional<int64_t>();
    return std::optional<int64_t>(IntegerOf((*doc)->get(), "from", 1));
  };
  auto stored = read();
  if (!stored || stored->has_value() || !mark) return stored;
  auto max = MaxSeq();
  if (!max) return std::unexpected(std::move(max.error()));
  Bson doc = TextIdFilter("intents");
  BSON_APPEND_INT64(doc.get(), "from", *max + 1);
  {
    PooledClient client = db_.Client();
    const Collection c = Get(client, kMac);
    Status st = InsertOne(c, doc.get(), true);
    if (st) return std::optional<int64_t>(*max + 1);
    if (st.error().code != ErrorCode::kAlreadyExists) return std::unexpected(st.error());
  }
  // Reading again makes the loser of the race return the winner's number rather than its own.
  return read();  // another process stored its own first
}

// The holder matches at any time and so renews; others match only once expires lies strictly
// before now_ms. With expires at 1000, another instance is refused at 1000 and gets the lease at
// 1001.
Result<bool> LogStore::TakeLease(std::string_view instance, int64_t now_ms,
                                 int64_t expires_ms) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLease);
  // {_id: "integrator", $or: [{holder: instance}, {expires: {$lt: now}}]}
  Bson filter = TextIdFilter("integrator");
  bson_t any;
  bson_t mine;
  bson_t expired;
  bson_t before_now;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "0", &mine);
  AppendText(&mine, "holder", instance);
  bson_append_document_end(&any, &mine);
  BSON_APPEND_DOCUMENT_BEGIN(&any, "1", &expired);
  BSON_APPEND_DOCUMENT_BEGIN(&expired, "expires", &before_now);
  BSON_APPEND_DATE_TIME(&before_now, "$lt", now_ms);
  bson_append_document_end(&expired, &before_now);
  bson_append_document_end(&any, &expired);
  bson_append_array_end(filter.get(), &any);
  Bson update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  AppendText(&set, "holder", instance);
  BSON_APPEND_DATE_TIME(&set, "expires", expires_ms);
  bson_append_document_end(update.get(), &set);
  auto n = UpdateOne(c, filter.get(), update.get(), true);
  // The _id is taken but the filter did not match it: another instance holds the lease, which is
  // an ordinary refusal.
  if (!n && n.error().code == ErrorCode::kAlreadyExists) return false;
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

}  // namespace pm::db
