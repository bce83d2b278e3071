/*
 * Keeps the log's locks, the heartbeats that tell whether a lock's holder lives, and the settles
 * that decide intents. Exclusion rests on unique _id values and on the lock's token: a lock is an
 * insert under its key, a take-over replaces it only while it has the old token, and a settle is
 * an insert under its intent's number. A caller that meets a taken key asks AbandonedLock for the
 * token, settles what was written under it, and then passes it to TakeOverLock. Nothing read here
 * is cached, so an answer about a lock is only as fresh as its read.
 */
#include "db/log_store.h"

#include "db/bson_fields.h"
#include "db/log_documents.h"

#include <map>

namespace pm::db {
namespace {

constexpr const char* kProcesses = "processes";
constexpr const char* kLocks = "locks";
constexpr const char* kSettles = "settles";

std::string RandomToken() {
  // An ObjectId is unique per process and time; its hex is token enough.
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // An ObjectId prints as 24 hex digits, and bson_oid_to_string adds the terminating NUL.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return hex;
}

}  // namespace

Collection LogStore::Get(const PooledClient& client, const char* name) const {
  return Collection(client, log_database_, name);
}

Status LogStore::Heartbeat(std::string_view instance, int64_t expires_ms) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kProcesses);
  const Bson filter = TextIdFilter(instance);
  Bson update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  // The expiry is an absolute time that replaces the one before, so an instance stays alive by
  // calling again before it passes. $set leaves the document's other fields alone.
  BSON_APPEND_DATE_TIME(&set, "expires", expires_ms);
  bson_append_document_end(update.get(), &set);
  auto n = UpdateOne(c, filter.get(), update.get(), true);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

Result<bool> LogStore::IsAlive(std::string_view instance, int64_t now_ms) const {
  // Answered before any read. The check for an empty self_ keeps a store made without an instance
  // from taking an empty holder name for itself.
  if (!self_.empty() && instance == self_) return true;
  PooledClient client = db_.Client();
  const Collection c = Get(client, kProcesses);
  const Bson filter = TextIdFilter(instance);
  auto doc = FindOne(c, filter.get());
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The comparison is strict: with expires at 1000, the instance is alive at 999 and dead at 1000.
  // No document also means dead, which is how Forget takes effect at once.
  return doc->has_value() && DateOf((*doc)->get(), "expires") > now_ms;
}

namespace {
// The key is the _id, so the collection can hold one lock per key and a second insert for it fails
// as a duplicate. InsertLocks and TakeOverLock both build their documents here, so a lock taken
// over reads like one freshly inserted.
Bson LockDocument(std::string_view key, std::string_view instance, std::string_view token,
                  int64_t expires_ms) {
  Bson doc;
  AppendText(doc.get(), "_id", key);
  AppendText(doc.get(), "holder", instance);
  AppendText(doc.get(), "token", token);
  BSON_APPEND_DATE_TIME(doc.get(), "expires", expires_ms);
  return doc;
}
}  // namespace

std::string LogStore::NewLockToken() { return RandomToken(); }

std::vector<Status> LogStore::InsertLocks(const std::vector<LockRequest>& locks,
                                          std::string_view instance) const {
  std::vector<Bson> docs;
  docs.reserve(locks.size());
  for (const LockRequest& l : locks) docs.push_back(LockDocument(l.key, instance, l.token, l.expires_ms));
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLocks);
  return InsertEach(c, docs, true);
}

Result<std::optional<std::string>> LogStore::AbandonedLock(std::string_view key,
                                                           int64_t now_ms) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLocks);
  const Bson filter = TextIdFilter(key);
  auto held = FindOne(c, filter.get());
  if (!held) return std::unexpected(std::move(held.error()));
  if (!held->has_value()) return std::optional<std::string>();  // released meanwhile
  const bson_t* doc = (*held)->get();
  // An expired lock is abandoned even if its holder still sends heartbeats; the holder's life
  // matters only before that. With expires at 5000, the token is returned at 6000 without asking,
  // while at 4000 it is returned only if the holder is dead.
  if (DateOf(doc, "expires") > now_ms) {
    auto alive = IsAlive(TextOf(doc, "holder"), now_ms);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (*alive) return std::optional<std::string>();
  }
  return std::optional<std::string>(TextOf(doc, "token"));
}

Result<std::optional<LockGrant>> LogStore::TakeOverLock(std::string_view key,
                                                        std::string_view old_token,
                                                        std::string_view instance,
                                                        int64_t expires_ms) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLocks);
  const std::string token = RandomToken();
  Bson old = TextIdFilter(key);
  // The old token makes the replace conditional. If two processes try to take over the same token,
  // the first replace changes it, the second then matches nothing, and that kNotFound becomes
  // nullopt below rather than an error.
  AppendText(old.get(), "token", old_token);
  const Bson replacement = LockDocument(key, instance, token, expires_ms);
  Status taken = ReplaceOne(c, old.get(), replacement.get(), true);
  if (!taken) {
    if (taken.error().code == ErrorCode::kNotFound) return std::optional<LockGrant>();
    return std::unexpected(taken.error());
  }
  return std::optional<LockGrant>(LockGrant{token, true});
}

Result<bool> LogStore::HeldByLive(std::string_view key, int64_t now_ms) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLocks);
  const Bson filter = TextIdFilter(key);
  auto held = FindOne(c, filter.get());
  if (!held) return std::unexpected(std::move(held.error()));
  // Both conditions must hold: the lock has not expired and its holder is alive. A lock whose
  // expiry equals now_ms counts as expired, as it does in AbandonedLock.
  if (!held->has_value() || DateOf((*held)->get(), "expires") <= now_ms) return false;
  return IsAlive(TextOf((*held)->get(), "holder"), now_ms);
}

Result<int64_t> LogStore::LiveLocksOtherThan(std::string_view key, int64_t now_ms) const {
  // The holders are collected first and the block then ends, so the cursor and client are gone
  // before IsAlive takes a client of its own.
  std::vector<std::string> holders;
  {
    PooledClient client = db_.Client();
    const Collection c = Get(client, kLocks);
    Bson filter;
    bson_t others;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &others);
    AppendText(&others, "$ne", key);
    bson_append_document_end(filter.get(), &others);
    Cursor cursor = Find(c, filter.get(), nullptr);
    const bson_t* doc = nullptr;
    while (cursor.Next(&doc)) {
      if (DateOf(doc, "expires") > now_ms) holders.push_back(TextOf(doc, "holder"));
    }
    if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  }
  int64_t live = 0;
  // Counts locks, not processes: a live holder with two unexpired locks adds 2, and its life is
  // asked about twice.
  for (const std::string& holder : holders) {
    auto alive = IsAlive(holder, now_ms);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (*alive) ++live;
  }
  return live;
}

Status LogStore::Unlock(std::string_view key, std::string_view token) const {
  return UnlockAll({HeldLock{std::string(key), std::string(token)}});
}

Status LogStore::UnlockAll(const std::vector<HeldLock>& locks) const {
  if (locks.empty()) return {};
  // {token: {$in: [token, ...]}}: a token is fresh per acquisition, so it
  // names one lock of one key; a lock taken over since holds another token
  // and stays. FerretDB matches every stored lock against the filter, so
  // one set of tokens costs far less than an $or of key and token pairs.
  Bson filter;
  bson_t condition;
  bson_t values;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "token", &condition);
  BSON_APPEND_ARRAY_BEGIN(&condition, "$in", &values);
  for (size_t i = 0; i < locks.size(); ++i) {
    AppendText(&values, std::to_string(i).c_str(), locks[i].token);
  }
  bson_append_array_end(&condition, &values);
  bson_append_document_end(filter.get(), &condition);
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLocks);
  // The number removed is not compared with the number asked for, so a lock already released or
  // taken over is no error.
  auto removed = DeleteMany(c, filter.get());
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Result<std::map<int64_t, LogSettle>> LogStore::SettledFrom(const bson_t* filter) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kSettles);
  Cursor cursor = Find(c, filter, nullptr);
  std::map<int64_t, LogSettle> out;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    const int64_t seq = IntegerOf(doc, "_id");
    // The texts are copied out because a cursor's document is valid only until the next call of
    // Next.
    out[seq] = LogSettle{seq, TextOf(doc, "state"), TextOf(doc, "mac")};
  }
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<bool> LogStore::SettleIntent(int64_t seq, std::string_view state,
                                   std::string_view mac) const {
  // A list of one gives a list of one outcome, so front() is that settle's own.
  return std::move(SettleIntents({LogSettle{seq, std::string(state), std::string(mac)}}).front());
}

std::vector<Result<bool>> LogStore::SettleIntents(const std::vector<LogSettle>& settles) const {
  std::vector<Bson> docs;
  docs.reserve(settles.size());
  for (const LogSettle& s : settles) {
    // The intent's number is the settle's _id, which lets the insert itself decide a race. If 7 is
    // settled "done" and a second call settles it "void", the second insert meets a duplicate key,
    // its outcome is false and "done" stays.
    Bson doc = NumberIdFilter(s.seq);
    AppendText(doc.get(), "state", s.state);
    // Only when made, so that a settle without a key keeps the old form.
    if (!s.mac.empty()) AppendText(doc.get(), "mac", s.mac);
    docs.push_back(std::move(doc));
  }
  std::vector<Status> inserted;
  {
    PooledClient client = db_.Client();
    const Collection c = Get(client, kSettles);
    inserted = InsertEach(c, docs, true);
  }
  std::vector<Result<bool>> out;
  out.reserve(settles.size());
  // Outcomes follow the order of the statuses. A duplicate is an answer, not an error, so a caller
  // must tell false (decided earlier, perhaps differently) from a failed insert.
  for (Status& st : inserted) {
    if (st) {
      out.emplace_back(true);
    } else if (st.error().code == ErrorCode::kAlreadyExists) {
      out.emplace_back(false);  // settled already: the first settle stands
    } else {
      out.emplace_back(std::unexpected(std::move(st.error())));
    }
  }
  return out;
}

}  // namespace pm::db
