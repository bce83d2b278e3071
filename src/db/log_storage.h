// The change log's store, as the protocol above it (tlog/change_log.h)
// sees it: LogStorage, every call it makes on the log database, and
// PointStorage, the data point reads and writes it makes under its locks.
// db::LogStore and db::DataPointStore are the ones over the database; a
// test can put another below the protocol. Times are milliseconds since
// the Unix epoch, as the caller's clock gives them; each call says what it
// promises in db/log_store.h and db/data_point_store.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/data_point.h"

namespace pm::db {

// One change attempted: written pending before the data write; decided by a
// settle, or by the release of the lock it was written under.
struct LogIntent {
  int64_t seq = 0;
  std::string kind;    // "create", "replace", "delete", "drop", "head"; "gap" for a closed number
  std::string id;      // header id ("" for a drop)
  std::string to;      // a replace's new header id when it moves the record, else ""
  std::string oid;     // the data point's _id, 24 hex digits ("" for a drop)
  // 2 for intents whose digests are of the canonical record and that carry
  // created (their entries are of version 2); 1 for intents stored before.
  int64_t version = 1;
  std::string before;  // hex digest of the record before, "" when none
  std::string after;   // the same after
  std::string leaf;    // hex tree leaf hash, "" when none
  std::optional<int64_t> created;  // the record's creation instant, UTC ms (version 2)
  // A head's (kind "head", its root in after): the integrity tree's size and
  // the log size it was derived at.
  std::optional<int64_t> tree_size;
  std::optional<int64_t> log_size;
  std::string time;    // RFC 3339 UTC
  std::string holder;  // the writing process's instance token
  std::string lock;    // the lock its writer held
  std::string token;   // that lock's acquisition token ("" in intents stored before tokens)
  // The second lock a move holds (the new header id's; "" otherwise), and
  // its token: a take-over of either lock finds the intent. Its decision
  // still follows lock and token.
  std::string also_lock;
  std::string also_token;
  int64_t expires_ms = 0;  // past this its write is over, whether its holder lives or not
  std::string state;   // "pending", "done", "void"
  // Its writer's MAC over the fields above (tlog/intent_mac.h); "" in
  // intents stored without one.
  std::string mac;
  // Read back only: the MAC of the settle that decided state, when a settle
  // did ("" for a settle stored without one); nullopt otherwise.
  std::optional<std::string> settle_mac;
  // Read back only: state is "done" because the lock token it was written
  // under is no longer held (IntentsFrom).
  bool released = false;
};

// What the integrator has published.
struct LogState {
  int64_t size = 0;      // entries published
  int64_t next_seq = 1;  // first intent not yet walked
  std::string checkpoint;  // the latest signed checkpoint, "" before the first
};

// A lock to insert: key for this acquisition's token until expires_ms.
struct LockRequest {
  std::string key;
  std::string token;
  int64_t expires_ms = 0;
};

// A lock held, by its key and the token of its acquisition.
struct HeldLock {
  std::string key;
  std::string token;
};

// An intent's decision: state "done" or "void", and its decider's MAC.
struct LogSettle {
  int64_t seq = 0;
  std::string state;
  std::string mac;
};

// Gives a claimed intent its MAC once its number is set (ClaimIntents).
using IntentSeal = std::function<void(LogIntent&)>;

// Where a tile or entry bundle sits: its level (-1 for an entry bundle),
// index and width (256 for a full one).
struct TilePlace {
  int level = 0;
  uint64_t index = 0;
  uint32_t width = 256;
};

// What the lease holder shares with the log's other processes about its
// witnesses: the newest checkpoint it serves with their quorum of
// cosignatures (our signature, then theirs), and the alarms standing.
struct Witnessed {
  std::optional<int64_t> size;  // of the cosigned checkpoint; nullopt: none stored
  std::string note;
  std::vector<std::string> alarms;
};

struct LockGrant {
  std::string token;
  // The lock was taken over from a dead holder, whose intents under it may
  // still be pending.
  bool taken_over = false;
};

// A lock as stored: who holds it, under which token.
struct LockHolder {
  std::string holder;
  std::string token;
};

// What some processes hold: their locks, and the intents written under those
// locks' tokens that no settle decides yet.
struct Holdings {
  std::vector<HeldLock> locks;
  std::vector<LogIntent> pending;
};

class LogStorage {
 public:
  virtual ~LogStorage() = default;

  // The log database's name, for messages.
  virtual const std::string& database_name() const = 0;
  // This process's own instance, alive to itself whatever its heartbeat
  // says.
  virtual const std::string& self() const = 0;

  // processes
  [[nodiscard]] virtual Status Heartbeat(std::string_view instance, int64_t expires_ms) const = 0;
  [[nodiscard]] virtual Result<bool> IsAlive(std::string_view instance, int64_t now_ms) const = 0;

  // locks
  [[nodiscard]] virtual std::vector<Status> InsertLocks(const std::vector<LockRequest>& locks,
                                                        std::string_view instance) const = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> AbandonedLock(std::string_view key,
                                                                         int64_t now_ms) const = 0;
  [[nodiscard]] virtual Result<std::optional<LockGrant>> TakeOverLock(
      std::string_view key, std::string_view old_token, std::string_view instance,
      int64_t expires_ms) const = 0;
  [[nodiscard]] virtual Result<bool> HeldByLive(std::string_view key, int64_t now_ms) const = 0;
  [[nodiscard]] virtual Result<int64_t> LiveLocksOtherThan(std::string_view key,
                                                           int64_t now_ms) const = 0;
  [[nodiscard]] virtual Status UnlockAll(const std::vector<HeldLock>& locks) const = 0;

  // intents and settles
  [[nodiscard]] virtual std::vector<Result<int64_t>> ClaimIntents(
      const std::vector<LogIntent*>& intents, int64_t after_seq, const IntentSeal& seal) const = 0;
  [[nodiscard]] virtual Status RemoveIntentsBelow(int64_t seq) const = 0;
  [[nodiscard]] virtual Status InsertIntent(const LogIntent& intent) const = 0;
  [[nodiscard]] virtual Result<std::vector<LogIntent>> PendingUnder(
      std::string_view key, std::string_view token) const = 0;
  [[nodiscard]] virtual Result<bool> SettleIntent(int64_t seq, std::string_view state,
                                                  std::string_view mac) const = 0;
  [[nodiscard]] virtual std::vector<Result<bool>> SettleIntents(
      const std::vector<LogSettle>& settles) const = 0;
  [[nodiscard]] virtual Result<std::optional<LogIntent>> GetIntent(int64_t seq) const = 0;
  [[nodiscard]] virtual Result<std::vector<LogIntent>> IntentsFrom(int64_t first,
                                                                   int64_t limit) const = 0;

  // entries, tiles and bundles
  [[nodiscard]] virtual std::vector<Status> InsertEntries(
      int64_t first_index, const std::vector<int64_t>& seqs,
      const std::vector<std::string>& texts) const = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> Entry(int64_t index) const = 0;
  [[nodiscard]] virtual Status PutTile(std::string_view path, const TilePlace& place,
                                       std::string_view bytes) const = 0;
  [[nodiscard]] virtual Result<std::optional<std::string>> GetTile(
      std::string_view path) const = 0;
  [[nodiscard]] virtual Status RemovePartialTilesBefore(
      const std::vector<TilePlace>& frontier) const = 0;
  // Every full entry bundle stored, by path, in no given order, read in one
  // query; each's failure stops the scan and is its answer.
  [[nodiscard]] virtual Status ScanFullBundles(
      const std::function<Status(std::string_view path, std::string_view bytes)>& each) const = 0;

  // The first sequence number from which every intent must carry a MAC;
  // when none is stored yet and mark is set, one above every intent stored
  // now is stored first (the first stored stands). nullopt: none stored.
  [[nodiscard]] virtual Result<std::optional<int64_t>> MacFrom(bool mark) const = 0;

  // state, checkpoints and lease
  [[nodiscard]] virtual Result<LogState> State() const = 0;
  [[nodiscard]] virtual Result<bool> AdvanceState(const LogState& from,
                                                  const LogState& to) const = 0;
  [[nodiscard]] virtual Status PutCheckpoint(int64_t size, std::string_view note) const = 0;
  [[nodiscard]] virtual Result<bool> TakeLease(std::string_view instance, int64_t now_ms,
                                               int64_t expires_ms) const = 0;

  // witnesses
  [[nodiscard]] virtual Status PutCosigned(int64_t size, std::string_view note) const = 0;
  [[nodiscard]] virtual Status PutWitnessAlarms(const std::vector<std::string>& alarms) const = 0;
  [[nodiscard]] virtual Result<Witnessed> GetWitnessed() const = 0;

  // the life of processes
  [[nodiscard]] virtual Status Leave(std::string_view instance) const = 0;
  [[nodiscard]] virtual Status Forget(const std::vector<std::string>& instances) const = 0;
  [[nodiscard]] virtual Result<bool> Empty() const = 0;
  [[nodiscard]] virtual Result<Holdings> HeldBy(const std::vector<std::string>& instances) const = 0;
  [[nodiscard]] virtual Result<std::optional<LockHolder>> FindLock(std::string_view key) const = 0;
};

// The data points as the change log reads and writes them: by _id, once
// it holds their ids' locks.
class PointStorage {
 public:
  virtual ~PointStorage() = default;

  [[nodiscard]] virtual Status InsertWithId(const records::DataPoint& dp) const = 0;
  [[nodiscard]] virtual std::vector<Status> InsertEachWithId(
      const std::vector<const records::DataPoint*>& dps) const = 0;
  [[nodiscard]] virtual Result<std::optional<records::DataPoint>> FindOwned(
      std::string_view id) const = 0;
  [[nodiscard]] virtual Status NotOwned(std::string_view id) const = 0;
  [[nodiscard]] virtual Result<std::optional<records::DataPoint>> GetByObjectId(
      const records::ObjectId& oid) const = 0;
  [[nodiscard]] virtual Result<std::vector<records::DataPoint>> GetByObjectIds(
      const std::vector<records::ObjectId>& oids) const = 0;
  [[nodiscard]] virtual Status ReplaceByObjectId(const records::ObjectId& oid,
                                                 const records::DataPoint& dp) const = 0;
  [[nodiscard]] virtual Status DeleteByObjectId(const records::ObjectId& oid) const = 0;
  [[nodiscard]] virtual Result<int64_t> CountMadeBefore(const records::ObjectId& oid) const = 0;
  // Whether any data point, of any owner, is stored.
  [[nodiscard]] virtual Result<bool> HoldsAny() const = 0;
  // Every data point, of every owner, handed to each in batches of at most
  // n from one read; stops at each's first error and gives it.
  [[nodiscard]] virtual Status ReadAllInBatches(
      size_t n, const std::function<Status(std::vector<records::DataPoint>&)>& each) const = 0;
  // Every data point gone (the database reset).
  [[nodiscard]] virtual Status Drop() const = 0;
};

}  // namespace pm::db
