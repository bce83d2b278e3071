// An in-memory log database and data point collection under the change
// log's store seam (db/log_storage.h), failing as FerretDB does: unique
// _ids, conditional updates made as a read and then a write, writes that
// land while their reply is lost, ordered inserts cut off mid-batch, and a
// process cut off from the database (as good as dead to the others).
// Faults are injected per call: a test names the call and the fault. Each
// process has its own view (MemoryStore, its self) of one MemoryDatabase.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "db/log_storage.h"
#include "records/data_point.h"
#include "tlog/clock.h"

namespace pm::tlog::testing {

// Every call of the seam, by name.
enum class Call {
  kHeartbeat, kIsAlive, kInsertLocks, kAbandonedLock, kTakeOverLock, kHeldByLive,
  kLiveLocksOtherThan, kUnlockAll, kClaimIntents, kRemoveIntentsBelow, kInsertIntent,
  kPendingUnder, kSettleIntent, kGetIntent, kIntentsFrom, kInsertEntries, kEntry, kPutTile,
  kGetTile, kRemoveTiles, kScanFullBundles, kState, kAdvanceState, kPutCheckpoint, kTakeLease,
  kSettleIntents, kLeave, kForget, kEmpty, kHeldBy, kPutCosigned, kPutWitnessAlarms,
  kGetWitnessed, kMacFrom,
  // the data points
  kInsertWithId, kInsertEachWithId, kFindOwned, kGetByObjectId, kReplaceByObjectId,
  kDeleteByObjectId, kCountMadeBefore, kDrop, kHoldsAny, kGetByObjectIds, kReadAllInBatches,
  kFindLock,
};

enum class Fault {
  kFail,        // unavailable; nothing of the call lands
  kReplyLost,   // the call lands whole, its reply is lost: unavailable
  kCut,         // a batch's first `keep` documents land, then the connection goes
  kCrash,       // the process is cut off from here on, nothing of this call lands
  kCrashAfter,  // this call lands, then the process is cut off
  kInterleave,  // a conditional update reads, runs `between`, then writes what it read
  kBefore,      // no fault: `between` runs before the call
};

struct FaultRule {
  Call call;
  Fault fault;
  std::string process{};  // the process it hits; "" any
  int skip = 0;         // matching calls let through first
  int times = 1;        // calls it hits; -1 every one
  size_t keep = 0;      // kCut
  // kInterleave: another caller's steps, between the read and the write.
  // Any fault: run before the call when set (outside the store's lock).
  std::function<void()> between{};
};

// Time that moves only when told, or when the protocol pauses.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  void SleepFor(std::chrono::milliseconds pause) const override;
  void Advance(std::chrono::milliseconds by) const;

 private:
  mutable Mutex mu_;
  // A fixed start, so that times in intents read alike in every run.
  mutable std::chrono::system_clock::time_point now_ GUARDED_BY(mu_) =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

struct StoredLock {
  std::string holder;
  std::string token;
  int64_t expires_ms = 0;
};

// The collections, shared by every process's view.
class MemoryDatabase {
 public:
  void Inject(FaultRule rule) EXCLUDES(mu_);
  // The calls made so far of call (by process, when given), faults or not.
  [[nodiscard]] int Calls(Call call, std::string_view process = {}) const EXCLUDES(mu_);
  [[nodiscard]] bool CutOff(std::string_view process) const EXCLUDES(mu_);
  // Cuts process off from the database from now on: as dead to the others.
  void Kill(const std::string& process) EXCLUDES(mu_) { Cut(process); }

  // What is stored, as a test sets it up or reads it.
  struct Data {
    std::map<std::string, int64_t> processes;  // instance -> expires
    std::map<std::string, StoredLock> locks;
    std::map<int64_t, db::LogIntent> intents;  // as written (state pending or void)
    std::map<int64_t, std::string> settles;
    std::map<int64_t, std::string> settle_macs;  // the MAC each settle was stored with
    std::optional<int64_t> mac_from;             // intents from it on carry a MAC
    std::map<int64_t, std::pair<int64_t, std::string>> entries;  // index -> seq, text
    std::map<std::string, std::string> tiles;
    std::map<int64_t, std::string> checkpoints;
    std::optional<db::LogState> state;
    std::optional<std::pair<std::string, int64_t>> lease;  // holder, expires
    db::Witnessed witnessed;
    std::vector<records::DataPoint> points;                 // in insertion order
  };
  // Runs f on the data under the store's lock.
  void With(const std::function<void(Data&)>& f) EXCLUDES(mu_);
  [[nodiscard]] Data Copy() const EXCLUDES(mu_);

  // The fault one call meets.
  struct Step {
    std::optional<Fault> fault{};
    size_t keep = 0;
    std::function<void()> between{};
  };

 private:
  friend class MemoryStore;
  // Counts the call and gives the fault it meets; runs a kFail/kCrash's
  // cut-off at once.
  [[nodiscard]] Step Enter(Call call, const std::string& process) EXCLUDES(mu_);
  void Cut(const std::string& process) EXCLUDES(mu_);

  mutable Mutex mu_;
  Data data_ GUARDED_BY(mu_);
  std::vector<FaultRule> rules_ GUARDED_BY(mu_);
  std::map<std::pair<Call, std::string>, int> calls_ GUARDED_BY(mu_);
  std::set<std::string> cut_ GUARDED_BY(mu_);
};

// One process's view of the database.
class MemoryStore final : public db::LogStorage, public db::PointStorage {
 public:
  MemoryStore(MemoryDatabase& db, std::string self) : db_(db), self_(std::move(self)) {}

  const std::string& database_name() const override { return name_; }
  const std::string& self() const override { return self_; }

  Status Heartbeat(std::string_view instance, int64_t expires_ms) const override;
  Result<bool> IsAlive(std::string_view instance, int64_t now_ms) const override;
  std::vector<Status> InsertLocks(const std::vector<db::LockRequest>& locks,
                                  std::string_view instance) const override;
  Result<std::optional<std::string>> AbandonedLock(std::string_view key,
                                                   int64_t now_ms) const override;
  Result<std::optional<db::LockGrant>> TakeOverLock(std::string_view key,
                                                    std::string_view old_token,
                                                    std::string_view instance,
                                                    int64_t expires_ms) const override;
  Result<bool> HeldByLive(std::string_view key, int64_t now_ms) const override;
  Result<int64_t> LiveLocksOtherThan(std::string_view key, int64_t now_ms) const override;
  Status UnlockAll(const std::vector<db::HeldLock>& locks) const override;
  std::vector<Result<int64_t>> ClaimIntents(const std::vector<db::LogIntent*>& intents,
                                            int64_t after_seq,
                                            const db::IntentSeal& seal) const override;
  Status RemoveIntentsBelow(int64_t seq) const override;
  Status InsertIntent(const db::LogIntent& intent) const override;
  Result<std::vector<db::LogIntent>> PendingUnder(std::string_view key,
                                                  std::string_view token) const override;
  Result<bool> SettleIntent(int64_t seq, std::string_view state,
                            std::string_view mac) const override;
  Result<std::optional<db::LogIntent>> GetIntent(int64_t seq) const override;
  Result<std::vector<db::LogIntent>> IntentsFrom(int64_t first, int64_t limit) const override;
  std::vector<Status> InsertEntries(int64_t first_index, const std::vector<int64_t>& seqs,
                                    const std::vector<std::string>& texts) const override;
  Result<std::optional<std::string>> Entry(int64_t index) const override;
  Status PutTile(std::string_view path, const db::TilePlace& place,
                 std::string_view bytes) const override;
  Result<std::optional<std::string>> GetTile(std::string_view path) const override;
  Status RemovePartialTilesBefore(const std::vector<db::TilePlace>& frontier) const override;
  Status ScanFullBundles(const std::function<Status(std::string_view path,
                                                    std::string_view bytes)>& each) const override;
  Result<db::LogState> State() const override;
  Result<bool> AdvanceState(const db::LogState& from, const db::LogState& to) const override;
  Status PutCheckpoint(int64_t size, std::string_view note) const override;
  Result<bool> TakeLease(std::string_view instance, int64_t now_ms,
                         int64_t expires_ms) const override;
  // memory_life.cc
  std::vector<Result<bool>> SettleIntents(
      const std::vector<db::LogSettle>& settles) const override;
  Result<std::optional<int64_t>> MacFrom(bool mark) const override;
  Status Leave(std::string_view instance) const override;
  Status Forget(const std::vector<std::string>& instances) const override;
  Result<bool> Empty() const override;
  Result<db::Holdings> HeldBy(const std::vector<std::string>& instances) const override;
  Result<std::optional<db::LockHolder>> FindLock(std::string_view key) const override;
  // memory_witnessed.cc
  Status PutCosigned(int64_t size, std::string_view note) const override;
  Status PutWitnessAlarms(const std::vector<std::string>& alarms) const override;
  Result<db::Witnessed> GetWitnessed() const override;

  Status InsertWithId(const records::DataPoint& dp) const override;
  std::vector<Status> InsertEachWithId(
      const std::vector<const records::DataPoint*>& dps) const override;
  Result<std::optional<records::DataPoint>> FindOwned(std::string_view id) const override;
  Status NotOwned(std::string_view id) const override;
  Result<std::optional<records::DataPoint>> GetByObjectId(
      const records::ObjectId& oid) const override;
  Status ReplaceByObjectId(const records::ObjectId& oid,
                           const records::DataPoint& dp) const override;
  Status DeleteByObjectId(const records::ObjectId& oid) const override;
  Result<int64_t> CountMadeBefore(const records::ObjectId& oid) const override;
  Status Drop() const override;
  Result<bool> HoldsAny() const override;
  Result<std::vector<records::DataPoint>> GetByObjectIds(
      const std::vector<records::ObjectId>& oids) const override;
  Status ReadAllInBatches(
      size_t n, const std::function<Status(std::vector<records::DataPoint>&)>& each) const override;

 private:
  // The fault one call meets, on entry (a hook set to run before the call
  // has run then).
  class Op {
   public:
    Op(const MemoryStore& store, Call call);
    // Whether the call's writes are made.
    [[nodiscard]] bool lands() const;
    [[nodiscard]] Error Lost() const;
    // After the call's work: the error its fault answers, when it has one.
    [[nodiscard]] std::optional<Error> Reply() const;
    // kInterleave: another caller's steps, between a read and its write.
    void Between() const;
    [[nodiscard]] const MemoryDatabase::Step& step() const { return step_; }

   private:
    const MemoryStore& store_;
    Call call_;
    MemoryDatabase::Step step_;
  };

  // An insert of documents each on its own (db::InsertEach): insert(i)
  // stores the i-th and says whether its _id was free.
  std::vector<Status> InsertEach(Call call, size_t n,
                                 const std::function<bool(MemoryDatabase::Data&, size_t)>& insert)
      const;

  MemoryDatabase& db_;
  std::string self_;
  std::string name_ = "pm_log";
};

}  // namespace pm::tlog::testing
