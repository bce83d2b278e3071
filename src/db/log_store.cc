#include "db/log_store.h"

#include "db/bson_fields.h"
#include "db/log_documents.h"

#include <algorithm>
#include <map>
#include <set>

namespace pm::db {
namespace {

constexpr const char* kProcesses = "processes";
constexpr const char* kLocks = "locks";
constexpr const char* kIntents = "intents";
constexpr const char* kSettles = "settles";

std::string RandomToken() {
  // An ObjectId is unique per process and time; its hex is token enough.
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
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
  BSON_APPEND_DATE_TIME(&set, "expires", expires_ms);
  bson_append_document_end(update.get(), &set);
  auto n = UpdateOne(c, filter.get(), update.get(), true);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

Result<bool> LogStore::IsAlive(std::string_view instance, int64_t now_ms) const {
  if (!self_.empty() && instance == self_) return true;
  PooledClient client = db_.Client();
  const Collection c = Get(client, kProcesses);
  const Bson filter = TextIdFilter(instance);
  auto doc = FindOne(c, filter.get());
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->has_value() && DateOf((*doc)->get(), "expires") > now_ms;
}

namespace {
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
  if (!held->has_value() || DateOf((*held)->get(), "expires") <= now_ms) return false;
  return IsAlive(TextOf((*held)->get(), "holder"), now_ms);
}

Result<int64_t> LogStore::LiveLocksOtherThan(std::string_view key, int64_t now_ms) const {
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
  auto removed = DeleteMany(c, filter.get());
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

std::vector<Result<int64_t>> LogStore::ClaimIntents(const std::vector<LogIntent*>& intents,
                                                  int64_t after_seq,
                                                  const IntentSeal& seal) const {
  std::vector<Result<int64_t>> claimed(intents.size(), 0);
  size_t first = 0;  // the first intent not stored yet
  int64_t seq = after_seq + 1;
  for (int tries = 0; first < intents.size(); ++tries) {
    std::vector<Bson> batch;
    batch.reserve(intents.size() - first);
    for (size_t i = first; i < intents.size(); ++i) {
      intents[i]->seq = seq + static_cast<int64_t>(i - first);
      seal(*intents[i]);
      batch.push_back(IntentDocument(*intents[i]));
    }
    int64_t inserted = 0;
    Status st;
    {
      PooledClient client = db_.Client();
      const Collection c = Get(client, kIntents);
      st = InsertMany(c, batch, inserted);
    }
    for (int64_t i = 0; i < inserted; ++i) claimed[first + i] = intents[first + i]->seq;
    first += static_cast<size_t>(inserted);
    seq += inserted;
    if (st) break;
    if (st.error().code != ErrorCode::kAlreadyExists) {
      // These may have landed unseen: each keeps the number it tried.
      for (size_t i = first; i < intents.size(); ++i) claimed[i] = std::unexpected(st.error());
      break;
    }
    if (tries == 0) {
      // Others have claimed meanwhile: start from the top they reached.
      auto max = MaxSeq();
      if (!max) {
        for (size_t i = first; i < intents.size(); ++i) claimed[i] = std::unexpected(max.error());
        break;
      }
      auto state = State();
      if (!state) {
        for (size_t i = first; i < intents.size(); ++i) claimed[i] = std::unexpected(state.error());
        break;
      }
      seq = std::max({seq, *max + 1, state->next_seq});
    } else {
      ++seq;
    }
  }
  return claimed;
}

Status LogStore::RemoveIntentsBelow(int64_t seq) const {
  PooledClient client = db_.Client();
  Bson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  BSON_APPEND_INT64(&range, "$lt", seq);
  bson_append_document_end(filter.get(), &range);
  // The settles first: a settle left without its intent is harmless below
  // the walk, an intent left without its settle would read as pending.
  for (const char* name : {kSettles, kIntents}) {
    const Collection c = Get(client, name);
    auto removed = DeleteMany(c, filter.get());
    if (!removed) return std::unexpected(std::move(removed.error()));
  }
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
    out[seq] = LogSettle{seq, TextOf(doc, "state"), TextOf(doc, "mac")};
  }
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<int64_t> LogStore::MaxSeq() const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kIntents);
  Bson filter;
  Bson opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", -1);
  bson_append_document_end(opts.get(), &sort);
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_document_end(opts.get(), &projection);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  Cursor cursor = Find(c, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  if (cursor.Next(&doc)) return IntegerOf(doc, "_id");
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return 0;
}

Result<std::vector<LogIntent>> LogStore::PendingUnder(std::string_view key,
                                                      std::string_view token) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kIntents);
  Bson filter;
  bson_t either;
  bson_t under;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
  BSON_APPEND_DOCUMENT_BEGIN(&either, "0", &under);
  AppendText(&under, "lock", key);
  bson_append_document_end(&either, &under);
  BSON_APPEND_DOCUMENT_BEGIN(&either, "1", &under);
  AppendText(&under, "also_lock", key);
  bson_append_document_end(&either, &under);
  bson_append_array_end(filter.get(), &either);
  AppendText(filter.get(), "state", "pending");
  Cursor cursor = Find(c, filter.get(), nullptr);
  std::vector<LogIntent> out;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    LogIntent in = IntentFrom(doc);
    // Another token's intents are not this holder's: released ones are done
    // without a settle, and a store read now could not tell.
    if ((in.lock == key && (in.token.empty() || in.token == token)) ||
        (in.also_lock == key && in.also_token == token)) {
      out.push_back(std::move(in));
    }
  }
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  if (auto st = DropSettled(out); !st) return std::unexpected(st.error());
  return out;
}

Status LogStore::InsertIntent(const LogIntent& intent) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kIntents);
  const Bson doc = IntentDocument(intent);
  return InsertOne(c, doc.get(), true);
}

Result<bool> LogStore::SettleIntent(int64_t seq, std::string_view state,
                                   std::string_view mac) const {
  return std::move(SettleIntents({LogSettle{seq, std::string(state), std::string(mac)}}).front());
}

std::vector<Result<bool>> LogStore::SettleIntents(const std::vector<LogSettle>& settles) const {
  std::vector<Bson> docs;
  docs.reserve(settles.size());
  for (const LogSettle& s : settles) {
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

Result<std::optional<LogIntent>> LogStore::GetIntent(int64_t seq) const {
  std::optional<LogIntent> intent;
  {
    PooledClient client = db_.Client();
    const Collection c = Get(client, kIntents);
    const Bson filter = NumberIdFilter(seq);
    auto doc = FindOne(c, filter.get());
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->has_value()) return intent;
    intent = IntentFrom((*doc)->get());
  }
  const Bson filter = NumberIdFilter(seq);
  auto settled = SettledFrom(filter.get());
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (auto it = settled->find(seq); it != settled->end() && intent->state == "pending") {
    intent->state = it->second.state;
    intent->settle_mac = it->second.mac;
  }
  return intent;
}

Result<std::vector<LogIntent>> LogStore::IntentsFrom(int64_t first, int64_t limit) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kIntents);
  Bson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  BSON_APPEND_INT64(&range, "$gte", first);
  bson_append_document_end(filter.get(), &range);
  Bson opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", limit);
  std::vector<LogIntent> out;
  {
    Cursor cursor = Find(c, filter.get(), opts.get());
    const bson_t* doc = nullptr;
    while (cursor.Next(&doc)) out.push_back(IntentFrom(doc));
    if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  }
  // The lock tokens held, read after the intents: every token an intent
  // read was written under was held before that intent was stored.
  std::set<std::string> held;
  if (std::ranges::any_of(out, [](const LogIntent& in) {
        return in.state == "pending" && !in.token.empty();
      })) {
    const Collection locks = Get(client, kLocks);
    Bson all;
    Bson opts;
    bson_t projection;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
    BSON_APPEND_INT32(&projection, "token", 1);
    bson_append_document_end(opts.get(), &projection);
    Cursor cursor = Find(locks, all.get(), opts.get());
    const bson_t* doc = nullptr;
    while (cursor.Next(&doc)) held.insert(TextOf(doc, "token"));
    if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  }
  // The settles after the locks: a failure's settle is stored before its
  // lock goes, so a token seen released has its settle seen, if any.
  auto settled = SettledFrom(filter.get());
  if (!settled) return std::unexpected(std::move(settled.error()));
  // A settle decides a pending intent only (a closed gap is void already).
  for (LogIntent& in : out) {
    if (in.state != "pending") continue;
    if (auto it = settled->find(in.seq); it != settled->end()) {
      in.state = it->second.state;
      in.settle_mac = it->second.mac;
    } else if (!in.token.empty() && !held.contains(in.token)) {
      in.state = "done";
      in.released = true;
    }
  }
  return out;
}

}  // namespace pm::db
