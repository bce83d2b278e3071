// LogStore's intents: claimed, read and removed by sequence number, kept in
// collections of kIntentBucket consecutive numbers each (intents_<n> holds
// the numbers n * kIntentBucket to (n + 1) * kIntentBucket - 1).
//
// FerretDB scans the whole collection at every find and delete, so with one
// collection of every waiting intent a pass over a backlog cost in
// proportion to the backlog (at 50 000 waiting, 3.7 s to read 8 192 of them
// and 4.7 s to delete them). A bucket holds at most kIntentBucket intents
// whatever the backlog, so a pass reads each number once or twice at a cost
// that does not grow with what waits, and a bucket walked whole is dropped
// rather than its documents deleted.
//
// Logs of earlier versions keep theirs in `intents`: the numbers up to the
// highest stored there stay there (read, settled and removed as before,
// the collection dropped once walked past); new claims start above it.
#include <algorithm>
#include <set>

#include "db/bson_fields.h"
#include "db/log_documents.h"
#include "db/log_store.h"

namespace pm::db {
namespace {

constexpr const char* kLegacyIntents = "intents";
constexpr std::string_view kBucketPrefix = "intents_";
constexpr const char* kLocks = "locks";
constexpr const char* kSettles = "settles";

int64_t BucketOf(int64_t seq) { return std::max<int64_t>(seq, 0) / LogStore::kIntentBucket; }

std::string BucketName(int64_t bucket) {
  return std::string(kBucketPrefix) + std::to_string(bucket);
}

// {_id: {$gte: from}}, or {_id: {$lt: below}} when from is not given.
Bson SeqFilter(const char* op, int64_t seq) {
  Bson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  BSON_APPEND_INT64(&range, op, seq);
  bson_append_document_end(filter.get(), &range);
  return filter;
}

// Sorted by _id, at most limit, in one reply: a bucket may be dropped by
// the pass that walked it, which would end a cursor left open on it.
Bson SortedOptions(int64_t limit) {
  Bson opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", limit);
  return opts;
}

// The highest _id in collection c, 0 when it holds none.
Result<int64_t> TopOf(const Collection& c) {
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

// Appends the intents c holds that match filter.
Status ReadInto(const Collection& c, const bson_t* filter, const bson_t* opts,
                std::vector<LogIntent>& out) {
  Cursor cursor = Find(c, filter, opts);
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) out.push_back(IntentFrom(doc));
  return cursor.Status();
}

}  // namespace

Result<int64_t> LogStore::LegacyTop() const {
  MutexLock lock(legacy_mu_);
  if (legacy_top_) return *legacy_top_;
  PooledClient client = db_.Client();
  auto top = TopOf(Get(client, kLegacyIntents));
  if (!top) return std::unexpected(std::move(top.error()));
  // Nothing of this version writes there, so it only shrinks.
  legacy_top_ = *top;
  return *top;
}

Result<std::string> LogStore::IntentCollectionOf(int64_t seq) const {
  auto legacy = LegacyTop();
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  return seq <= *legacy ? std::string(kLegacyIntents) : BucketName(BucketOf(seq));
}

Result<std::vector<std::string>> LogStore::IntentCollections(const PooledClient& client) const {
  auto legacy = LegacyTop();
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  auto names = CollectionNames(client, log_database_, kBucketPrefix);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::pair<int64_t, std::string>> buckets;
  for (std::string& name : *names) {
    const std::string_view digits = std::string_view(name).substr(kBucketPrefix.size());
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    buckets.emplace_back(std::stoll(std::string(digits)), std::move(name));
  }
  std::ranges::sort(buckets);
  std::vector<std::string> out;
  if (*legacy > 0) out.emplace_back(kLegacyIntents);
  for (auto& [n, name] : buckets) out.push_back(std::move(name));
  return out;
}

std::vector<Result<int64_t>> LogStore::ClaimIntents(const std::vector<LogIntent*>& intents,
                                                  int64_t after_seq,
                                                  const IntentSeal& seal) const {
  std::vector<Result<int64_t>> claimed(intents.size(), 0);
  // The numbers of an earlier version's collection are never claimed again.
  auto legacy = LegacyTop();
  if (!legacy) {
    for (auto& c : claimed) c = std::unexpected(legacy.error());
    return claimed;
  }
  size_t first = 0;  // the first intent not stored yet
  int64_t seq = std::max(after_seq, *legacy) + 1;
  for (int tries = 0; first < intents.size(); ++tries) {
    // One ordered insert per bucket the numbers fall in, in order: what
    // landed is still a prefix without holes.
    std::vector<std::pair<int64_t, std::vector<Bson>>> parts;
    for (size_t i = first; i < intents.size(); ++i) {
      intents[i]->seq = seq + static_cast<int64_t>(i - first);
      seal(*intents[i]);
      const int64_t bucket = BucketOf(intents[i]->seq);
      if (parts.empty() || parts.back().first != bucket) parts.emplace_back(bucket, std::vector<Bson>());
      parts.back().second.push_back(IntentDocument(*intents[i]));
    }
    int64_t inserted = 0;
    Status st;
    {
      PooledClient client = db_.Client();
      for (const auto& [bucket, docs] : parts) {
        int64_t landed = 0;
        const Collection c = Get(client, BucketName(bucket).c_str());
        st = InsertMany(c, docs, landed);
        inserted += landed;
        if (!st) break;
      }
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
  const Bson below = SeqFilter("$lt", seq);
  // The settles first: a settle left without its intent is harmless below
  // the walk, an intent left without its settle would read as pending.
  if (auto removed = DeleteMany(Get(client, kSettles), below.get()); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  auto names = IntentCollections(client);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    const Collection c = Get(client, name.c_str());
    if (name == kLegacyIntents) {
      auto legacy = LegacyTop();
      if (!legacy) return std::unexpected(std::move(legacy.error()));
      if (seq <= *legacy) {
        if (auto removed = DeleteMany(c, below.get()); !removed) {
          return std::unexpected(std::move(removed.error()));
        }
        continue;
      }
      if (auto st = DropCollection(c); !st) return st;
      MutexLock lock(legacy_mu_);
      legacy_top_ = 0;
      continue;
    }
    // Walked whole: every number of it lies below seq. (One a claim made
    // again after its drop, below the walk, goes the same way.)
    const int64_t bucket = std::stoll(name.substr(kBucketPrefix.size()));
    if ((bucket + 1) * kIntentBucket > seq) break;
    if (auto st = DropCollection(c); !st) return st;
  }
  return {};
}

Result<int64_t> LogStore::MaxSeq() const {
  PooledClient client = db_.Client();
  auto names = IntentCollections(client);
  if (!names) return std::unexpected(std::move(names.error()));
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    auto top = TopOf(Get(client, it->c_str()));
    if (!top) return std::unexpected(std::move(top.error()));
    if (*top > 0) return *top;
  }
  return 0;
}

Result<std::vector<LogIntent>> LogStore::IntentsMatching(const bson_t* filter) const {
  PooledClient client = db_.Client();
  auto names = IntentCollections(client);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<LogIntent> out;
  for (const std::string& name : *names) {
    if (auto st = ReadInto(Get(client, name.c_str()), filter, nullptr, out); !st) {
      return std::unexpected(st.error());
    }
  }
  return out;
}

Result<std::vector<LogIntent>> LogStore::PendingUnder(std::string_view key,
                                                      std::string_view token) const {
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
  auto found = IntentsMatching(filter.get());
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<LogIntent> out;
  for (LogIntent& in : *found) {
    // Another token's intents are not this holder's: released ones are done
    // without a settle, and a store read now could not tell.
    if ((in.lock == key && (in.token.empty() || in.token == token)) ||
        (in.also_lock == key && in.also_token == token)) {
      out.push_back(std::move(in));
    }
  }
  if (auto st = DropSettled(out); !st) return std::unexpected(st.error());
  return out;
}

Status LogStore::InsertIntent(const LogIntent& intent) const {
  auto name = IntentCollectionOf(intent.seq);
  if (!name) return std::unexpected(std::move(name.error()));
  PooledClient client = db_.Client();
  const Collection c = Get(client, name->c_str());
  const Bson doc = IntentDocument(intent);
  return InsertOne(c, doc.get(), true);
}

Result<std::optional<LogIntent>> LogStore::GetIntent(int64_t seq) const {
  auto name = IntentCollectionOf(seq);
  if (!name) return std::unexpected(std::move(name.error()));
  std::optional<LogIntent> intent;
  {
    PooledClient client = db_.Client();
    const Collection c = Get(client, name->c_str());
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
  auto legacy = LegacyTop();
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  PooledClient client = db_.Client();
  std::vector<LogIntent> out;
  if (first <= *legacy) {
    const Bson from = SeqFilter("$gte", first);
    const Bson opts = SortedOptions(limit);
    if (auto st = ReadInto(Get(client, kLegacyIntents), from.get(), opts.get(), out); !st) {
      return std::unexpected(st.error());
    }
  }
  // Bucket by bucket, while each is whole from where the read starts in it:
  // the walk ends at the first number missing anyway.
  for (int64_t from = std::max(first, *legacy + 1); static_cast<int64_t>(out.size()) < limit;) {
    const int64_t bucket = BucketOf(from);
    const int64_t end = (bucket + 1) * kIntentBucket;
    const size_t before = out.size();
    const Bson filter = SeqFilter("$gte", from);
    Bson opts = SortedOptions(kIntentBucket);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    BSON_APPEND_INT64(opts.get(), "batchSize", kIntentBucket);
    if (auto st = ReadInto(Get(client, BucketName(bucket).c_str()), filter.get(), opts.get(), out);
        !st) {
      return std::unexpected(st.error());
    }
    if (static_cast<int64_t>(out.size() - before) != end - from) break;
    from = end;
  }
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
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
  const Bson from = SeqFilter("$gte", first);
  auto settled = SettledFrom(from.get());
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
