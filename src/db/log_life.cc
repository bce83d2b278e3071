// LogStore's calls for the life of a process: its clean stop, the processes
// known dead, and whether the log holds anything yet.
#include "db/bson_fields.h"
#include "db/log_documents.h"
#include "db/log_store.h"

namespace pm::db {
namespace {

constexpr const char* kProcesses = "processes";
constexpr const char* kLease = "lease";
constexpr const char* kLocks = "locks";

// {field: {$in: [values...]}}
Bson InFilter(const char* field, const std::vector<std::string>& values) {
  // BSON stores an array as a document keyed by decimal index, so the values {"a", "b"} are
  // written as {"0": "a", "1": "b"}. The list and its condition are built inside filter's own
  // buffer, which is why they are closed innermost first and before filter is returned.
  Bson filter;
  bson_t condition;
  bson_t list;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), field, &condition);
  BSON_APPEND_ARRAY_BEGIN(&condition, "$in", &list);
  for (size_t i = 0; i < values.size(); ++i) AppendText(&list, std::to_string(i).c_str(), values[i]);
  bson_append_array_end(&condition, &list);
  bson_append_document_end(filter.get(), &condition);
  return filter;
}

}  // namespace

// Goes through Forget with a list of one, so a clean stop and the recovery of dead processes share
// the same order of deletes.
Status LogStore::Leave(std::string_view instance) const {
  return Forget({std::string(instance)});
}

Status LogStore::Forget(const std::vector<std::string>& instances) const {
  if (instances.empty()) return {};
  PooledClient client = db_.Client();
  // The lease first: a process without its document whose lease stood
  // would hold integration off until the lease lapsed.
  Bson lease = InFilter("holder", instances);
  // Joined with the holder condition, this matches the lease only while one of the instances has
  // it; a lease that has passed to another holder stays.
  AppendText(lease.get(), "_id", "integrator");
  const Collection leases = Get(client, kLease);
  // An error here returns before processes is touched, so the instances' documents remain and the
  // call can be repeated from the start.
  if (auto removed = DeleteMany(leases, lease.get()); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  const Bson processes = InFilter("_id", instances);
  const Collection documents = Get(client, kProcesses);
  if (auto removed = DeleteMany(documents, processes.get()); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return {};
}

Result<bool> LogStore::Empty() const {
  PooledClient client = db_.Client();
  for (const char* name : {"state", "intents", "entries"}) {
    Bson filter;
    Bson opts;
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    const Collection c = Get(client, name);
    Cursor cursor = Find(c, filter.get(), opts.get());
    const bson_t* doc = nullptr;
    // One document in one collection settles the answer. Next gives false both at the end and on a
    // failure, so the status is read before going on; without it a failed read would count as an
    // empty collection.
    if (cursor.Next(&doc)) return false;
    if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  }
  // Intents in collections of their own (log_store_intents.cc).
  auto intents = IntentCollections(client);
  if (!intents) return std::unexpected(std::move(intents.error()));
  return intents->empty();
}

// Each read feeds the next: the holders give the locks, the locks' tokens give the intents, and
// the intents' numbers give the settles that rule some of them out. An intent with token t1 and
// also_token t2 is found whether the instances hold t1, t2 or both.
Result<Holdings> LogStore::HeldBy(const std::vector<std::string>& instances) const {
  Holdings out;
  if (instances.empty()) return out;
  std::vector<std::string> tokens;
  PooledClient client = db_.Client();
  {
    const Collection locks = Get(client, kLocks);
    const Bson filter = InFilter("holder", instances);
    Cursor cursor = Find(locks, filter.get(), nullptr);
    const bson_t* doc = nullptr;
    while (cursor.Next(&doc)) {
      out.locks.push_back(HeldLock{TextOf(doc, "_id"), TextOf(doc, "token")});
      tokens.push_back(out.locks.back().token);
    }
    if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  }
  // Each lock found adds one token, so no tokens means no locks either, and both lists go back
  // empty.
  if (tokens.empty()) return out;
  {
    // {state: "pending", $or: [{token: {$in: T}}, {also_token: {$in: T}}]}:
    // a token is fresh per acquisition, so it names one lock of one key.
    Bson filter;
    AppendText(filter.get(), "state", "pending");
    bson_t either;
    BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &either);
    const Bson by_lock = InFilter("token", tokens);
    const Bson by_also = InFilter("also_token", tokens);
    BSON_APPEND_DOCUMENT(&either, "0", by_lock.get());
    BSON_APPEND_DOCUMENT(&either, "1", by_also.get());
    bson_append_array_end(filter.get(), &either);
    auto pending = IntentsMatching(filter.get());
    if (!pending) return std::unexpected(std::move(pending.error()));
    out.pending = std::move(*pending);
  }
  // A settle is a document of its own and leaves the intent's stored state at "pending", so the
  // filter above also finds intents already decided. They are taken out here.
  if (auto st = DropSettled(out.pending); !st) return std::unexpected(st.error());
  return out;
}

// Looks up the settles whose _id is one of the intents' numbers and erases those intents in place.
// With intents 5, 6 and 7 and a settle stored for 6, it leaves 5 and 7. When the read fails the
// list is unchanged.
Status LogStore::DropSettled(std::vector<LogIntent>& intents) const {
  if (intents.empty()) return {};
  Bson filter;
  bson_t condition;
  bson_t values;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &condition);
  BSON_APPEND_ARRAY_BEGIN(&condition, "$in", &values);
  for (size_t i = 0; i < intents.size(); ++i) {
    BSON_APPEND_INT64(&values, std::to_string(i).c_str(), intents[i].seq);
  }
  bson_append_array_end(&condition, &values);
  bson_append_document_end(filter.get(), &condition);
  auto settled = SettledFrom(filter.get());
  if (!settled) return std::unexpected(std::move(settled.error()));
  std::erase_if(intents, [&](const LogIntent& in) { return settled->contains(in.seq); });
  return {};
}

Result<std::optional<LockHolder>> LogStore::FindLock(std::string_view key) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kLocks);
  const Bson filter = TextIdFilter(key);
  auto doc = FindOne(c, filter.get());
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Finding no lock is a success with an empty optional; only a failed read is an error. The
  // expiry is not looked at, so an expired lock is returned like any other.
  if (!doc->has_value()) return std::optional<LockHolder>();
  return std::optional<LockHolder>(
      LockHolder{TextOf((*doc)->get(), "holder"), TextOf((*doc)->get(), "token")});
}

}  // namespace pm::db
