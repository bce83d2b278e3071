// ChangeLog: writes every change of the store into the change log and
// integrates the log (docs/log.md). The writes wrap the data point store's:
// each takes the per-id lock, writes an intent, makes the data write by _id,
// settles the intent when the write failed and lets the lock go once the
// change is decided, and answers exactly what the store answers. One
// integrator thread per process takes the lease when it can, walks the
// decided intents in sequence order, appends their entries, writes the
// tiles and signs a checkpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/group_commit.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "db/log_storage.h"
#include "db/point_writer.h"
#include "note/ed25519.h"
#include "output/line_sink.h"
#include "records/data_point.h"
#include "tlog/checkpoint_floor.h"
#include "tlog/clock.h"
#include "tlog/process_folder.h"
#include "tlog/edge.h"
#include "tlog/intent_mac.h"
#include "tlog/reader.h"

namespace pm::tlog {

class Witnessing;

struct ChangeLogOptions {
  // The file that keeps the last signed checkpoint outside the database;
  // "" keeps none.
  std::string state_file;
  // The state folder, where this process holds its lock file for its life
  // (server/process_folder.h); "" keeps none.
  std::string state_dir;
  // Signs checkpoints; without one entries are still written and integrated,
  // and the log routes answer 503.
  const note::Signer* signer = nullptr;
  // The pause between the integrator's passes. The heartbeat is renewed by
  // the pass that finds it due (every 3 s), so this stays well below the
  // 15 s a process counts as alive.
  std::chrono::milliseconds integrate_every{1000};
  // While changes wait, the time from one pass's start to the next's
  // (none after a pass that took a backlog).
  std::chrono::milliseconds pass_spacing{250};
  // The witnesses (PM_WITNESSES), outliving the log: the lease holder
  // offers each checkpoint it signs, or finds stored on taking over, and
  // keeps the partial tiles of the size they serve; each pass tells them
  // until when this process holds the lease (only the holder submits), and
  // shares what they serve through the log database. nullptr: none.
  Witnessing* witnesses = nullptr;
  // Back-pressure (docs/log-integration.md, "Back-pressure"): while this many numbers
  // or more are claimed and not yet walked, as the state this process read
  // last shows them, its claims wait for the walk to bring them below it,
  // each for at most max_backlog_wait, and then claim anyway. 0: no bound.
  int64_t max_backlog = 0;
  std::chrono::milliseconds max_backlog_wait{10'000};
};

// The store's writes through the log: the writer main picks when the log is
// on.
class ChangeLog final : public db::PointWriter {
 public:
  // log, points, err and clock outlive the log; the log's instance is
  // log.self().
  ChangeLog(const db::LogStorage& log, const db::PointStorage& points, ChangeLogOptions options,
            output::LineSink& err, const Clock& clock = SystemClock());
  // Stops the integrator thread, when started: a wait between passes ends
  // at once, a pass under way is finished first.
  ~ChangeLog() override;
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // Why a change of header id id (a replace moving the record to header id
  // to, when given) cannot be logged: its entry could be longer than an
  // entry bundle holds (tlog::LargestEntrySize); nullopt when it can.
  // Create, Replace, Delete and RemoveMarked refuse such a change (invalid
  // argument, this reason) before anything is stored; the handlers answer
  // it 413 with the reason.
  [[nodiscard]] static std::optional<std::string> Unloggable(
      std::string_view id, std::optional<std::string_view> to = std::nullopt);
  [[nodiscard]] std::optional<std::string> Unwritable(
      std::string_view id, std::optional<std::string_view> to) const override {
    return Unloggable(id, to);
  }

  // The store's Insert, Replace and Delete, logged; the same results. An id
  // that is not UTF-8 names no stored record (db/data_point_store.h), so
  // its replace or delete is refused as the store refuses it, with no lock
  // taken. A replace whose record names another header id than id moves
  // the record: it holds both ids' locks, and its entry names both.
  // Each answers the change's covering number.
  [[nodiscard]] Result<db::Written> Create(records::DataPoint& dp) override;
  [[nodiscard]] Result<db::Written> Replace(std::string_view id,
                                            const records::DataPoint& dp) override;
  [[nodiscard]] Result<db::Written> Delete(std::string_view id) override;
  // The purge's removal of the marked points, each logged as a delete; a
  // point gone meanwhile is no error. A point the log never held (an
  // ObjectId no entry and no waiting intent names: written by other means)
  // is removed without an entry, and reported; one whose content is not
  // the one the log holds is reported and its delete logged (docs/log-writes.md,
  // "The purge").
  [[nodiscard]] std::vector<Status> RemoveMarked(
      const std::vector<records::ObjectId>& oids) override;
  // The database drop, logged as one "drop" entry. The log database stays.
  [[nodiscard]] Result<db::Written> Drop() override;

  // Waits until the releases (unlocks) of the changes answered so
  // far are written; for a clean stop.
  void FlushReleases();

  // Before serving, once: takes the state folder's lock file and gives up
  // what the dead processes of the folder hold (their lease; their locks
  // and intents go to take-over and recovery at once), records the store
  // as the log's baseline when the log holds nothing over a store holding
  // data points (or finishes one a dead process left), so that replaying
  // the log gives the store, and compares the log database with the state
  // file, so that neither a log route nor a head serves a rolled-back log.
  // A mismatch stops the log, not the start.
  [[nodiscard]] Status Open() EXCLUDES(pass_mu_);
  // The clean stop, after FlushReleases: ends the integrator, decides what
  // it can of the kept changes, gives up the lease and removes this
  // process's document, so that another process integrates and takes this
  // one's remaining locks over (settling their intents first) at once.
  void Leave();

  // Starts the integrator thread (every integrate_every: heartbeat and
  // lease when due, one pass). Once at most.
  void StartIntegrator();
  // One integration pass if this process holds (or takes) the lease: gives
  // the number of entries it published.
  [[nodiscard]] Result<uint64_t> IntegrateOnce() EXCLUDES(pass_mu_);

  // Decides what it can of the kept changes and lets their locks go; a lock
  // still kept when it lapses is left to whoever takes it over (recovery).
  // Run each second by the integrator thread, so that the changes a
  // database outage left undecided hold their ids only until it answers
  // again; public for a caller that runs the log's steps itself.
  void DecideUndecided() EXCLUDES(undecided_mu_);

  // Records a head signed over a tree of tree_size leaves with root (32
  // bytes), derived from the log's first log_size entries, as an entry of
  // kind "head" (docs/log.md): an intent claimed as a change's is, stored
  // done, so that its number takes one index as every number does. Nothing
  // is claimed while another head's claim of this process is under way, nor
  // for the head this process claimed last: heads asked for again add no
  // entries. Gives whether an intent was stored.
  [[nodiscard]] Result<bool> NoteHead(uint64_t tree_size, const std::string& root,
                                      uint64_t log_size) EXCLUDES(head_mu_);

  // The published log, for the log routes.
  tlog::LogReader& Reader();
  // The size of the latest signed checkpoint; nullopt before the first or
  // when the log is not served (rollback, no key, a size below the largest
  // this process served or signed).
  [[nodiscard]] std::optional<uint64_t> PublishedSize() const;
  // The largest checkpoint this process has served or signed, which the
  // routes serve nothing below (tlog/guarded_reader.h).
  tlog::CheckpointFloor& Floor() { return floor_; }
  // Stops serving the log because the log database why (holds ..., said
  // of it), once: from then on the log routes answer 503 with the message
  // given back, nothing more is signed, one line on standard error.
  std::string StopServing(const std::string& why) EXCLUDES(rollback_mu_);
  // Claim steps waiting now for the backlog to fall below
  // max_backlog (at most one: the claims of a process run one at a time).
  [[nodiscard]] int64_t ClaimsHeld() const { return claims_held_.load(); }

 private:
  class StoreReader;
  // A change whose intent may be stored with neither a settle nor a
  // success: its intent, and whether that is known to be stored (its claim
  // landed and what followed could not be decided) or may still land (its
  // claim's outcome is unknown).
  struct Undecided {
    db::LogIntent intent;
    bool stored = false;
  };
  // A lock held for one change. Letting it go says the change under it is
  // done or settled (docs/log-writes.md), so an undecided change keeps the lock
  // until this process decides it (DecideUndecided) or it lapses.
  struct Held {
    db::HeldLock lock;
    std::optional<Undecided> undecided;
    // A move's second lock (the new header id's), kept and let go with the
    // first.
    std::optional<db::HeldLock> also;
  };
  struct LockStep {
    db::LockRequest request;
    bool check_drop;  // a change's lock, which gives way to a drop
  };
  struct LockOutcome {
    Status inserted;
    Result<bool> dropping = false;  // read after the insert, when checked
  };
  struct ClaimRequest {
    db::LogIntent* intent;
    int64_t claim_above;
    // A create's point, inserted in the same step once its claim is good.
    const records::DataPoint* create = nullptr;
  };
  struct ClaimOutcome {
    Result<int64_t> seq;
    Result<db::LogState> state;  // read after the claim
    std::optional<Status> written;  // the create's insert, when it was made
  };

  // check_drop: the change gives way to a drop; false for a move's second
  // lock, which its first lock already keeps any drop waiting for.
  // lasts_ms: how long the lock stands while its holder lives (0: 120 s).
  [[nodiscard]] Result<Held> Lock(const std::string& key, bool check_drop = true,
                                  int64_t lasts_ms = 0);
  // Both locks of a replace of id by a record of header id to (one when
  // they are equal), in byte order of their keys, so that two changes
  // taking the same two never wait for each other.
  [[nodiscard]] Result<Held> LockBoth(std::string_view id, std::string_view to);
  void Unlock(const Held& held);
  // Decides a pending intent from the store (docs/log-integration.md, R) and settles it;
  // gives the state it holds afterwards.
  [[nodiscard]] Result<std::string> Recover(const db::LogIntent& intent) const;
  // Records the store as the log's first entries when the log holds
  // nothing over a store that holds data points, or finishes a baseline a
  // dead process left unfinished; waits while a live one records it
  // (Open; change_log_baseline.cc).
  [[nodiscard]] Status RecordBaseline();
  // The same, once the drop's lock is held: decides again whether one is
  // needed (already exists: another process got there first).
  [[nodiscard]] Status BaselineUnderDropLock();
  // Recovers the intents processes known dead left pending under their
  // locks, deciding them all from one read of the store, then lets those
  // locks go (Open).
  [[nodiscard]] Status RecoverDead(const std::vector<std::string>& dead) const;
  // Recovers the intents a dead holder of lock key left pending under its
  // token, before the lock is taken over.
  [[nodiscard]] Status RecoverAbandoned(const std::string& key, const std::string& token) const;
  [[nodiscard]] Result<std::string> Decide(const db::LogIntent& intent) const;
  // Decides intent from the store and settles it: the decision when this
  // settle is the one stored, nullopt when another stood already.
  [[nodiscard]] Result<std::optional<std::string>> SettleFromStore(
      const db::LogIntent& intent) const;

  // What the log holds of a marked point: whether it holds a record of its
  // ObjectId, and when exact, the digest of that record as the log last
  // wrote it (not exact: a waiting intent names it, or an entry of version
  // 1, which names no ObjectId, names its header id).
  struct LoggedPoint {
    bool held = false;
    bool exact = false;
    std::string digest;
  };
  // By ObjectId (hex), for the points read: one read of the waiting
  // intents, then one of the published bundles. Read once per purge.
  [[nodiscard]] Result<std::map<std::string, LoggedPoint>> LoggedPoints(
      const std::vector<records::DataPoint>& points) const;
  // One marked point's removal; logged unless known says the log does not
  // hold it (nullptr: unknown, logged).
  [[nodiscard]] Status RemoveOneMarked(const records::ObjectId& oid, const LoggedPoint* known);

  // Authentication (tlog/intent_mac.h). Gives in its MAC; nothing without
  // a signing key.
  void Seal(db::LogIntent& in) const;
  // The MAC of the settle of in as state ("" without a key).
  [[nodiscard]] std::string SettleMac(const db::LogIntent& in, std::string_view state) const;
  // Why in (and the settle or state it was read with) is not the service's
  // own; nullopt when it is, or when nothing can be checked (no key, or an
  // intent stored before MACs were on: numbered below mac_from_, without
  // one).
  [[nodiscard]] std::optional<std::string> Unauthentic(const db::LogIntent& in) const;
  // At the start: the key derived, and the log database's mark read (and
  // stored when none is) into mac_from_. A process without a key over a
  // log whose intents carry MACs is refused: it could neither make them
  // nor check them.
  [[nodiscard]] Status OpenMac();
  // Writes the line and counts the intent that failed its check.
  void ReportUnauthentic(const db::LogIntent& in, const std::string& why) const;
  // Writes intent (a fresh sequence number), runs write, settles a
  // failure (or marks held undecided). The caller holds the lock.
  // A create passes its point as create, inserted with the claim, and no
  // write. A success gives the change's covering number.
  [[nodiscard]] Result<db::Written> Logged(Held& held, db::LogIntent intent,
                              const std::function<Status()>& write,
                              const records::DataPoint* create = nullptr);
  // edge, when given, is the right edge of the tree state stores.
  [[nodiscard]] Status CheckAgainstStateFile(const db::LogState& state, tlog::TreeEdge* edge)
      REQUIRES(pass_mu_);
  // Renews the heartbeat and takes or renews the lease, each when due
  // (every few seconds, not every pass); whether this process holds the
  // lease now.
  [[nodiscard]] Result<bool> KeepAliveAndLease(int64_t now_ms) REQUIRES(pass_mu_);
  // Closes the missing number expected with a void intent once it has been
  // missing long enough (IntegrateOnce).
  [[nodiscard]] Status CloseGap(int64_t expected, int64_t now_ms) REQUIRES(pass_mu_);
  // Marks the log rolled back with message and writes its line, unless it
  // is already; gives the message it stands stopped with.
  std::string Stop(const std::string& message) EXCLUDES(rollback_mu_);
  // Whether the edge a pass read from the stored tiles (stored, of the
  // state's size) still gives the root of the checkpoint stored with the
  // state and the root this process last signed or served; stops the log
  // when not. Run whenever the edge is read, as the lease is taken.
  [[nodiscard]] Status CheckReadEdge(const db::LogState& state, tlog::TreeEdge& edge,
                                     tlog::HashReader& stored) REQUIRES(pass_mu_);
  // Why the log is not served after a rollback; "" while it is.
  [[nodiscard]] std::string RollbackMessage() EXCLUDES(rollback_mu_);
  // The integrator thread's loop, until StopIntegrator (the destructor)
  // sets stopping_; StopIntegrator waits for its end.
  void RunIntegrator() EXCLUDES(integrator_mu_);
  void StopIntegrator() EXCLUDES(integrator_mu_);

  // The protocol's clock readings.
  [[nodiscard]] int64_t NowMs() const;
  [[nodiscard]] std::string NowText() const;

  const db::PointStorage& points_;
  const db::LogStorage& log_;
  // The key every intent, settle and closed gap is authenticated under;
  // nullopt without a signing key (or when it cannot be derived: Open
  // refuses then, with mac_error_).
  std::optional<IntentMac> mac_;
  std::optional<Error> mac_error_;
  // Intents numbered from here on must carry a MAC: the log database's
  // mark, read once by Open and kept for the process's life, so that a
  // mark removed later changes nothing here.
  std::atomic<int64_t> mac_from_{1};
  const Clock& clock_;
  std::string instance_;
  ChangeLogOptions options_;
  // Thread-safe; it reads the state file when it changed, for const
  // readers too.
  mutable tlog::CheckpointFloor floor_;
  output::LineSink& err_;
  std::unique_ptr<StoreReader> reader_;
  // Set once by the integrator on a rollback, with its message.
  std::atomic<bool> rolled_back_{false};
  // Set once the log database was first found consistent with the state
  // file; until then the log is not served.
  std::atomic<bool> checked_{false};
  ProcessFolder folder_;
  Mutex rollback_mu_;
  std::string rollback_message_ GUARDED_BY(rollback_mu_);
  // The batches of locks_, claims_ and releases_.
  [[nodiscard]] std::vector<LockOutcome> LockBatch(const std::vector<LockStep>& steps) const;
  [[nodiscard]] std::vector<ClaimOutcome> ClaimBatch(const std::vector<ClaimRequest>& claims)
      EXCLUDES(seq_mu_);
  [[nodiscard]] std::vector<Status> ReleaseBatch(const std::vector<Held>& held) const;
  // Waits until no other request of this process holds or is taking the
  // lock on key, then reserves it (false when give_up_ms passes first).
  [[nodiscard]] bool ReserveHere(const std::string& key, int64_t give_up_ms) EXCLUDES(here_mu_);
  void ReleaseHere(const std::string& key) EXCLUDES(here_mu_);
  // Both keys of a held change.
  void ReleaseHere(const Held& held) EXCLUDES(here_mu_);
  // Keeps a lock this process could not let go yet (its change undecided,
  // its unlock failed, or its insert's outcome unknown), reserved here and
  // held in the database, for DecideUndecided.
  void KeepLocked(Held held) EXCLUDES(undecided_mu_);
  // Whether u is decided now: a stored intent from the store (Recover); one
  // whose claim may still land by closing its number (a void intent there,
  // so it never lands) or by finding its own intent there.
  [[nodiscard]] bool Decided(Undecided& u) const;

  // Every per-request step on the log database but the data write runs in
  // group commit (docs/log-writes.md, "Writing a change"): the requests of this
  // process that wait while a step is in flight are written together by
  // the next.
  // The lock inserts, then one read of the drop's lock for them all.
  GroupCommit<LockStep, LockOutcome> locks_;
  // The intent claims in one ordered insert, then one read of the state,
  // then the data inserts of the creates among them whose numbers are good
  // (each with the outcome its own insert would have).
  // One claim insert at a time per process: a number landing while a lower
  // one of the same process is still in flight would leave a hole another
  // process could fill out of order.
  GroupCommit<ClaimRequest, ClaimOutcome> claims_;
  // The highest number this process has claimed (where its next claim
  // starts). The batches of claims_ run one at a time, so seq_mu_ is never
  // waited for; it makes that checkable.
  Mutex seq_mu_;
  int64_t seq_seen_ GUARDED_BY(seq_mu_) = 0;
  // The walk's next number (state.next_seq) as last read by a claim.
  int64_t walk_seen_ GUARDED_BY(seq_mu_) = 1;
  std::atomic<int64_t> claims_held_{0};
  // Waits while the numbers claimed and not walked reach max_backlog, at
  // most max_backlog_wait (the back-pressure).
  void HoldWhileBehind() REQUIRES(seq_mu_);
  // The lock keys a request of this process holds or is taking: another
  // request of the same key waits here, woken when the first lets it go,
  // instead of polling the database.
  Mutex here_mu_;
  CondVar here_released_;
  std::set<std::string> held_here_ GUARDED_BY(here_mu_);
  // One pass at a time (the integrator's, or a caller's IntegrateOnce).
  Mutex pass_mu_;
  // Gaps in the sequence numbers: the first number missing and since when.
  int64_t gap_seq_ GUARDED_BY(pass_mu_) = 0;
  int64_t gap_since_ms_ GUARDED_BY(pass_mu_) = 0;
  // When the heartbeat and the lease are next due, and until when the
  // lease counts as held (well before it lapses for the others).
  int64_t heartbeat_due_ms_ GUARDED_BY(pass_mu_) = 0;
  int64_t lease_due_ms_ GUARDED_BY(pass_mu_) = 0;
  int64_t lease_until_ms_ GUARDED_BY(pass_mu_) = 0;
  // What this process last published as the lease holder: the state it
  // moved the log to and that tree's right edge, so that a pass appends
  // without reading stored tiles, whose lookups grow with the log. A pass
  // that finds another state stored loads the edge again.
  struct Published {
    db::LogState state;
    tlog::TreeEdge edge;
  };
  std::optional<Published> published_ GUARDED_BY(pass_mu_);
  // The size of the checkpoint last offered to the witnesses.
  std::optional<uint64_t> offered_ GUARDED_BY(pass_mu_);
  // Offers the signed checkpoint note of state to the witnesses, when there
  // are some and it is not the one last offered.
  void OfferToWitnesses(const db::LogState& state) REQUIRES(pass_mu_);
  // Each pass, with witnesses: tells them whether this process holds the
  // lease; the holder stores the cosigned checkpoint it serves and its
  // alarms when they change, the others read and adopt them.
  void ShareWitnessed(int64_t now_ms) REQUIRES(pass_mu_);
  // What this process last stored or adopted (the note; the alarms,
  // nullopt: not stored since it took the lease), and the last failure
  // written, not to repeat it each second.
  std::string shared_note_ GUARDED_BY(pass_mu_);
  std::optional<std::vector<std::string>> shared_alarms_ GUARDED_BY(pass_mu_);
  std::string share_failure_ GUARDED_BY(pass_mu_);
  // The frontier left of which partial tiles go, for a log of new_size;
  // nullopt: keep them all (the witnesses serve none yet).
  [[nodiscard]] std::optional<std::vector<db::TilePlace>> PartialFrontier(uint64_t new_size) const;
  // The head claims (NoteHead): whether one is under way, and the tree
  // size and root of the last one stored.
  Mutex head_mu_;
  bool head_claiming_ GUARDED_BY(head_mu_) = false;
  std::optional<std::pair<uint64_t, std::string>> head_claimed_ GUARDED_BY(head_mu_);
  // The changes kept undecided, with when their locks lapse.
  struct KeptChange {
    Held held;
    int64_t lapses_ms;
  };
  Mutex undecided_mu_;
  std::vector<KeptChange> undecided_ GUARDED_BY(undecided_mu_);
  // The integrator thread, and what ends its wait between passes: stopping_
  // set by the destructor, which then joins it.
  Mutex integrator_mu_;
  CondVar integrator_wake_;
  bool stopping_ GUARDED_BY(integrator_mu_) = false;
  std::thread integrator_;
  // The releases of changes already answered: the unlocks in one delete,
  // then each key's reservation here. Last, so that its thread ends before what it uses goes.
  BatchWorker<Held> releases_;
};

// A fresh instance name for this process's log store (db::LogStore's
// self).
[[nodiscard]] std::string NewInstanceName();

}  // namespace pm::tlog
