// LogStore: the change log's documents in the log database (pm_log, or the
// name PM_LOG_DATABASE gives), on the same server and through the same pool
// as the store. It owns the collections processes, locks, intents,
// settles, entries, tiles, partial_tiles, checkpoints, state, lease,
// witnessed and mac
// (docs/log.md says what each holds). Every call takes a client for its
// own length; the protocol that combines the calls lives above
// (tlog/change_log.h). Times are milliseconds since the Unix epoch, as the
// caller's clock gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "db/log_storage.h"
#include "db/mongo.h"

namespace pm::db {

// The change log's store (db::LogStorage) over the log database.
class LogStore final : public LogStorage {
 public:
  // The intents of one collection: kIntentBucket consecutive sequence
  // numbers (log_store_intents.cc).
  static constexpr int64_t kIntentBucket = 256;

  // db outlives the store. self is this process's own instance: alive to
  // itself whatever its heartbeat says, since a heartbeat written late (a
  // long integration pass on a busy machine) must never let the process take
  // over its own live writers' locks or decide their pending intents.
  LogStore(const Database& db, std::string log_database, std::string self = {})
      : db_(db), log_database_(std::move(log_database)), self_(std::move(self)) {}

  const std::string& database_name() const { return log_database_; }
  const std::string& self() const { return self_; }

  // processes: instance is alive until expires_ms.
  [[nodiscard]] Status Heartbeat(std::string_view instance, int64_t expires_ms) const;
  [[nodiscard]] Result<bool> IsAlive(std::string_view instance, int64_t now_ms) const;

  // A fresh token for one acquisition of a lock.
  [[nodiscard]] static std::string NewLockToken();
  // Inserts the locks in one insert (db::InsertEach) for instance: each succeeds
  // (held), meets a duplicate key (already exists: someone holds it; see
  // TakeOverLock) or fails, on its own.
  [[nodiscard]] std::vector<Status> InsertLocks(const std::vector<LockRequest>& locks,
                                                std::string_view instance) const;
  // After a lock's insert met a duplicate key: the token of the lock on key
  // when its holder is dead or it has expired (to be taken over), nullopt
  // while a live holder has it or it is gone (try again).
  [[nodiscard]] Result<std::optional<std::string>> AbandonedLock(std::string_view key,
                                                                 int64_t now_ms) const;
  // Takes the abandoned lock on key over for instance: a replace conditional
  // on its old token. The caller has settled the intents written under the
  // old token first (a lock whose token is gone reads as released, and an
  // unsettled intent of a released token as done). nullopt when another
  // took it over first or it was released meanwhile.
  [[nodiscard]] Result<std::optional<LockGrant>> TakeOverLock(std::string_view key,
                                                              std::string_view old_token,
                                                              std::string_view instance,
                                                              int64_t expires_ms) const;
  // Whether a live holder has the lock on key.
  [[nodiscard]] Result<bool> HeldByLive(std::string_view key, int64_t now_ms) const;
  // The number of locks other than key that live holders have.
  [[nodiscard]] Result<int64_t> LiveLocksOtherThan(std::string_view key, int64_t now_ms) const;
  [[nodiscard]] Status Unlock(std::string_view key, std::string_view token) const;
  // Unlock of many in one delete, each lock only while it holds its token.
  [[nodiscard]] Status UnlockAll(const std::vector<HeldLock>& locks) const;

  // Stores the intents under the next free sequence numbers, in their
  // order, trying from after_seq + 1 upwards (one ordered insert while no
  // number is taken; the ones after a taken number are tried again above
  // the highest stored); gives each its number, or the error that stopped
  // it (its seq is then the number it tried, where it may have landed
  // unseen). At most 100 at a time: FerretDB goes on inserting past a
  // duplicate key in later chunks of 100. The insert of a unique _id is
  // the only atomic step FerretDB offers (its findAndModify is not atomic
  // under concurrency), so the numbers are claimed by inserting: every
  // claim takes the lowest free number above what its writer has seen, so
  // the stored numbers always run 1..max without holes, and a writer that
  // saw an intent claims a higher number than it.
  //
  // Integrated intents are removed (RemoveIntentsBelow), so a number below
  // state.next_seq may be free again: the caller reads the state after the
  // claim and, when the number is below next_seq, settles it void and
  // claims again above. A claim at or above the state's next_seq is walked:
  // the integrator never passes a missing number.
  // seal gives each intent its MAC once its number is set, before its
  // document is made.
  [[nodiscard]] std::vector<Result<int64_t>> ClaimIntents(const std::vector<LogIntent*>& intents,
                                                         int64_t after_seq,
                                                         const IntentSeal& seal) const;
  // Removes the intents below seq (integrated: their entries stand for them).
  [[nodiscard]] Status RemoveIntentsBelow(int64_t seq) const;
  // The highest number stored (0 before the first); scans the collection.
  [[nodiscard]] Result<int64_t> MaxSeq() const;
  // Already exists when an intent with that number is stored.
  [[nodiscard]] Status InsertIntent(const LogIntent& intent) const;
  // The pending intents written under lock key while it held token (as
  // their lock or also_lock; and, under key, those stored before tokens),
  // without a settle.
  [[nodiscard]] Result<std::vector<LogIntent>> PendingUnder(std::string_view key,
                                                            std::string_view token) const;
  // Settles the stored intent seq as state ("done" or "void") by inserting
  // its settle: the insert of a unique _id is atomic on FerretDB too, and
  // it scans nothing, where an update of the intent reads the whole
  // collection. false when it was settled already (the first settle
  // stands). The caller knows the intent is stored: a settle of a number
  // nobody holds would decide the intent claimed there later.
  [[nodiscard]] Result<bool> SettleIntent(int64_t seq, std::string_view state,
                                          std::string_view mac) const;
  // SettleIntent of many in one insert (db::InsertEach); one outcome per settle.
  [[nodiscard]] std::vector<Result<bool>> SettleIntents(const std::vector<LogSettle>& settles) const;
  // The intent with its settled state.
  [[nodiscard]] Result<std::optional<LogIntent>> GetIntent(int64_t seq) const;
  // Intents with seq >= first, with their settled states, in sequence
  // order, at most limit. An intent without a settle whose lock token is no
  // longer held is done: its writer lets the lock go without a settle only
  // after its data write succeeded, settles a failure before it lets go,
  // and a take-over settles before it replaces the token. So the locks are
  // read after the intents (a token the intent was written under was held
  // before it) and the settles after the locks (a settle stored before its
  // lock went is seen).
  [[nodiscard]] Result<std::vector<LogIntent>> IntentsFrom(int64_t first, int64_t limit) const;

  // entries: already exists when that index is taken.
  [[nodiscard]] Status InsertEntry(int64_t index, int64_t seq, std::string_view text) const;
  // InsertEntry of texts[i] at first_index + i with seqs[i], in ordered
  // inserts of many; one outcome per entry.
  [[nodiscard]] std::vector<Status> InsertEntries(int64_t first_index,
                                                  const std::vector<int64_t>& seqs,
                                                  const std::vector<std::string>& texts) const;
  [[nodiscard]] Result<std::optional<std::string>> Entry(int64_t index) const;

  // tiles and entry bundles, by their tlog-tiles path: full ones in tiles,
  // partial ones in partial_tiles (log_store_tiles.cc says why). A put is
  // an insert; a path already stored keeps its bytes, the same ones.
  [[nodiscard]] Status PutTile(std::string_view path, const TilePlace& place,
                               std::string_view bytes) const;
  [[nodiscard]] Result<std::optional<std::string>> GetTile(std::string_view path) const;
  // Removes the partial tiles and bundles to the left of the frontier:
  // for each place given, those of its level with a lower index, or its
  // index and a lower width. Full ones stay.
  [[nodiscard]] Status RemovePartialTilesBefore(const std::vector<TilePlace>& frontier) const;
  // Every full entry bundle of tiles, in one find (the purge's read of what
  // the log holds: one scan of tiles, whose documents are 1/85 of the
  // entries, rather than one per bundle).
  [[nodiscard]] Status ScanFullBundles(
      const std::function<Status(std::string_view path, std::string_view bytes)>& each) const;

  // The document {_id: "intents", from} of the collection mac: intents
  // numbered from `from` on carry a MAC. Stored (insert-only, the first
  // stands) when mark is set and none is, one above the highest intent
  // stored then. A collection of its own, so that it never makes an empty
  // log read as one that holds something (Empty).
  [[nodiscard]] Result<std::optional<int64_t>> MacFrom(bool mark) const;

  // state: the published state (the initial one when none is stored).
  [[nodiscard]] Result<LogState> State() const;
  // Replaces from by to when the stored state is still from (size and
  // next_seq); false when another integrator moved it meanwhile.
  [[nodiscard]] Result<bool> AdvanceState(const LogState& from, const LogState& to) const;
  // checkpoints: an insert; the first checkpoint stored of a size stays.
  [[nodiscard]] Status PutCheckpoint(int64_t size, std::string_view note) const;

  // lease: takes or renews the integration lease for instance; false while
  // another holder's lease has not expired.
  [[nodiscard]] Result<bool> TakeLease(std::string_view instance, int64_t now_ms,
                                       int64_t expires_ms) const;

  // witnessed (db/log_store_witnessed.cc): two small documents, read by
  // every process each second. PutCosigned replaces the cosigned
  // checkpoint stored unless that one is larger (a holder that lost the
  // lease meanwhile never moves it back; no error then). PutWitnessAlarms
  // replaces the alarms. GetWitnessed reads both in one find.
  [[nodiscard]] Status PutCosigned(int64_t size, std::string_view note) const;
  [[nodiscard]] Status PutWitnessAlarms(const std::vector<std::string>& alarms) const;
  [[nodiscard]] Result<Witnessed> GetWitnessed() const;

  // The life of a process (db/log_life.cc). Leave: a clean stop of
  // instance gives up the lease when it holds it and removes its processes
  // document, so that it reads as dead at once. Forget: the same for
  // processes known dead otherwise (their state folder's lock was free).
  [[nodiscard]] Status Leave(std::string_view instance) const;
  [[nodiscard]] Status Forget(const std::vector<std::string>& instances) const;
  // True when the log holds nothing: no state, no intent, no entry.
  [[nodiscard]] Result<bool> Empty() const;
  // The locks the instances hold, and the intents pending under their
  // tokens (as lock or also_lock) without a settle: for the recovery of
  // processes known dead, in three reads whatever their number.
  [[nodiscard]] Result<Holdings> HeldBy(const std::vector<std::string>& instances) const;
  // The lock of key as stored, whatever its holder's life; nullopt when
  // none is.
  [[nodiscard]] Result<std::optional<LockHolder>> FindLock(std::string_view key) const;

 private:
  [[nodiscard]] Collection Get(const PooledClient& client, const char* name) const;
  // The settled states of the settles matching filter, by sequence number.
  [[nodiscard]] Result<std::map<int64_t, LogSettle>> SettledFrom(const bson_t* filter) const;
  // Leaves out of intents those a settle decides.
  [[nodiscard]] Status DropSettled(std::vector<LogIntent>& intents) const;
  // The highest number in the collection of intents earlier versions kept
  // (0 when none), read once: new claims start above it.
  [[nodiscard]] Result<int64_t> LegacyTop() const EXCLUDES(legacy_mu_);
  // The collection that holds (or will hold) the intent of number seq.
  [[nodiscard]] Result<std::string> IntentCollectionOf(int64_t seq) const;
  // Every collection holding intents, in the order of their numbers.
  [[nodiscard]] Result<std::vector<std::string>> IntentCollections(const PooledClient& client) const;
  // The intents of every such collection that match filter.
  [[nodiscard]] Result<std::vector<LogIntent>> IntentsMatching(const bson_t* filter) const;

  const Database& db_;
  std::string log_database_;
  std::string self_;
  mutable Mutex legacy_mu_;
  mutable std::optional<int64_t> legacy_top_ GUARDED_BY(legacy_mu_);
};

}  // namespace pm::db
