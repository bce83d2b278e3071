#include "tlog/change_log.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "db/data_point_document.h"
#include "db/log_store.h"
#include "tlog/change_log_internal.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

using change_log_internal::kDone;
using change_log_internal::kDropLock;
using change_log_internal::kLockMs;
using change_log_internal::kPending;
using change_log_internal::kVoid;

// How long a writer waits for another live writer of the same id.
constexpr int64_t kLockWaitMs = 30'000;
// Requests written together at most by one group-commit step: FerretDB
// goes on inserting past a duplicate key in later chunks of 100, which an
// ordered claim insert must not meet.
constexpr size_t kGroupBatch = 100;

// The one outcome of a step made once for a whole batch, given to each.
template <typename Outcome, typename Item>
std::vector<Outcome> ForEach(const std::vector<Item>& items, const Outcome& outcome) {
  return std::vector<Outcome>(items.size(), outcome);
}


}  // namespace

// The published log as the log routes read it, from the log database.
class ChangeLog::StoreReader final : public tlog::LogReader {
 public:
  explicit StoreReader(ChangeLog& log) : log_(log) {}

  Result<std::string> LatestCheckpoint() override {
    if (auto st = Servable(); !st) return std::unexpected(st.error());
    auto state = log_.log_.State();
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->checkpoint.empty()) return NotFoundError("no checkpoint yet");
    return state->checkpoint;
  }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    if (auto st = Servable(); !st) return std::unexpected(st.error());
    return Read(tlog::TilePath(level, index, width));
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    if (auto st = Servable(); !st) return std::unexpected(st.error());
    return Read(tlog::EntriesPath(index, width));
  }

  // The same without the checks, for the integrator's own reads.
  Result<std::string> Read(const std::string& path) {
    auto tile = log_.log_.GetTile(path);
    if (!tile) return std::unexpected(std::move(tile.error()));
    if (!tile->has_value()) return NotFoundError("no " + path);
    return std::move(**tile);
  }

 private:
  Status Servable() const {
    if (log_.rolled_back_.load(std::memory_order_acquire)) {
      return UnavailableError(log_.RollbackMessage());
    }
    if (log_.options_.signer == nullptr) {
      return UnavailableError("signing is not configured (PM_SIGNING_KEY)");
    }
    if (!log_.checked_.load(std::memory_order_acquire)) {
      return UnavailableError("the change log is not yet compared with its state file");
    }
    return {};
  }

  ChangeLog& log_;
};

std::string NewInstanceName() { return db::NewObjectId().Hex() + "-" + std::to_string(::getpid()); }

ChangeLog::ChangeLog(const db::LogStorage& log, const db::PointStorage& points,
                     ChangeLogOptions options, output::LineSink& err, const Clock& clock)
    : points_(points),
      log_(log),
      clock_(clock),
      instance_(log.self()),
      options_(std::move(options)),
      floor_(options_.state_file, VerifierOf(options_.signer)),
      err_(err),
      reader_(std::make_unique<StoreReader>(*this)),
      locks_(kGroupBatch, [this](std::vector<LockStep>& steps) { return LockBatch(steps); }),
      claims_(kGroupBatch, [this](std::vector<ClaimRequest>& claims) { return ClaimBatch(claims); }),
      releases_(kGroupBatch, [this](std::vector<Held>& held) {
        std::vector<Status> released = ReleaseBatch(held);
        for (size_t i = 0; i < held.size(); ++i) {
          if (held[i].undecided || !released[i]) {
            KeepLocked(std::move(held[i]));
          } else {
            ReleaseHere(held[i]);
          }
        }
      }) {
  if (options_.signer != nullptr) {
    auto mac = IntentMac::Derive(*options_.signer);
    if (mac) {
      mac_.emplace(std::move(*mac));
    } else {
      mac_error_ = std::move(mac.error());
    }
  }
}

void ChangeLog::FlushReleases() { releases_.Flush(); }

int64_t ChangeLog::NowMs() const { return change_log_internal::MsOf(clock_.Now()); }

std::string ChangeLog::NowText() const { return change_log_internal::TextOf(clock_.Now()); }

std::string ChangeLog::RollbackMessage() {
  MutexLock lock(rollback_mu_);
  return rollback_message_;
}

std::vector<ChangeLog::LockOutcome> ChangeLog::LockBatch(const std::vector<LockStep>& steps) const {
  std::vector<db::LockRequest> requests;
  requests.reserve(steps.size());
  for (const LockStep& s : steps) requests.push_back(s.request);
  std::vector<Status> inserted = log_.InsertLocks(requests, instance_);
  std::vector<LockOutcome> out(steps.size());
  bool check = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    out[i].inserted = std::move(inserted[i]);
    check = check || (out[i].inserted && steps[i].check_drop);
  }
  // After every lock of the batch is in: a drop that took its lock before
  // this read is seen by all of them, one that took it after sees theirs.
  if (check) {
    const Result<bool> dropping = log_.HeldByLive(kDropLock, NowMs());
    for (size_t i = 0; i < steps.size(); ++i) {
      if (out[i].inserted && steps[i].check_drop) out[i].dropping = dropping;
    }
  }
  return out;
}

std::vector<ChangeLog::ClaimOutcome> ChangeLog::ClaimBatch(
    const std::vector<ClaimRequest>& claims) {
  MutexLock seq_lock(seq_mu_);
  HoldWhileBehind();
  int64_t after = seq_seen_;
  std::vector<db::LogIntent*> intents;
  intents.reserve(claims.size());
  for (const ClaimRequest& c : claims) {
    after = std::max(after, c.claim_above);
    intents.push_back(c.intent);
  }
  std::vector<Result<int64_t>> claimed =
      log_.ClaimIntents(intents, after, [this](db::LogIntent& in) { Seal(in); });
  bool any = false;
  for (const Result<int64_t>& seq : claimed) {
    if (seq) seq_seen_ = std::max(seq_seen_, *seq);
    any = any || seq.has_value();
  }
  // One read of the state after the insert, for every number it claimed.
  Result<db::LogState> state = db::LogState{};
  if (any) state = log_.State();
  // Numbers below the walk are never claimed for good: the next claim
  // starts above it (its intents may be gone there, and with them the
  // duplicate key that would tell).
  if (state && any) {
    seq_seen_ = std::max(seq_seen_, state->next_seq - 1);
    walk_seen_ = std::max(walk_seen_, state->next_seq);
  }
  std::vector<ClaimOutcome> out;
  out.reserve(claims.size());
  for (Result<int64_t>& seq : claimed) {
    out.push_back(ClaimOutcome{std::move(seq), state, std::nullopt});
  }
  // The creates whose intents are stored at a number the walk will reach:
  // their data inserts, together.
  if (!state) return out;
  std::vector<const records::DataPoint*> creates;
  std::vector<size_t> of;
  for (size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].create != nullptr && out[i].seq && *out[i].seq >= state->next_seq) {
      creates.push_back(claims[i].create);
      of.push_back(i);
    }
  }
  if (creates.empty()) return out;
  std::vector<Status> written = points_.InsertEachWithId(creates);
  for (size_t j = 0; j < of.size(); ++j) out[of[j]].written = std::move(written[j]);
  return out;
}

std::vector<Status> ChangeLog::ReleaseBatch(const std::vector<Held>& held) const {
  // No settle for a change that succeeded: its lock going says done. A lock
  // whose change is undecided stays until this process decides it
  // (DecideUndecided) or it lapses.
  std::vector<db::HeldLock> locks;
  locks.reserve(held.size());
  for (const Held& h : held) {
    if (h.undecided) continue;
    locks.push_back(h.lock);
    if (h.also) locks.push_back(*h.also);
  }
  return ForEach(held, log_.UnlockAll(locks));
}

ChangeLog::~ChangeLog() { StopIntegrator(); }

tlog::LogReader& ChangeLog::Reader() { return *reader_; }

bool ChangeLog::ReserveHere(const std::string& key, int64_t give_up_ms) {
  MutexLock lock(here_mu_);
  // Another thread of this process lets it go: a wait in real time.
  const auto give_up =
      std::chrono::system_clock::now() + std::chrono::milliseconds(give_up_ms - NowMs());
  while (held_here_.contains(key)) {
    if (!here_released_.WaitUntil(here_mu_, give_up) && held_here_.contains(key)) return false;
  }
  held_here_.insert(key);
  return true;
}

void ChangeLog::ReleaseHere(const std::string& key) {
  {
    MutexLock lock(here_mu_);
    held_here_.erase(key);
  }
  here_released_.SignalAll();
}

void ChangeLog::ReleaseHere(const Held& held) {
  if (held.also) ReleaseHere(held.also->key);
  ReleaseHere(held.lock.key);
}

void ChangeLog::KeepLocked(Held held) {
  MutexLock lock(undecided_mu_);
  undecided_.push_back(KeptChange{std::move(held), NowMs() + kLockMs});
}

namespace {

// Whether the intent stored under a number is the one this writer tried to
// claim there.
bool SameWrite(const db::LogIntent& stored, const db::LogIntent& mine) {
  return stored.holder == mine.holder && stored.token == mine.token && stored.oid == mine.oid &&
         stored.time == mine.time;
}

}  // namespace

bool ChangeLog::Decided(Undecided& u) const {
  if (u.stored) return Recover(u.intent).has_value();
  // Its claim may still land: a void intent closes the number first, and
  // then it never will. A number taken is the claim's own (decided from
  // the store) or another writer's (nothing of this change is stored).
  db::LogIntent closing;
  closing.seq = u.intent.seq;
  closing.kind = "gap";
  closing.state = std::string(kVoid);
  closing.time = NowText();
  Seal(closing);
  Status closed = log_.InsertIntent(closing);
  if (closed) return true;
  if (closed.error().code != ErrorCode::kAlreadyExists) return false;
  auto there = log_.GetIntent(u.intent.seq);
  if (!there || !there->has_value()) return false;
  if (!SameWrite(**there, u.intent)) return true;
  u.stored = true;
  return Recover(u.intent).has_value();
}

void ChangeLog::DecideUndecided() {
  std::vector<KeptChange> kept;
  {
    MutexLock lock(undecided_mu_);
    kept.swap(undecided_);
  }
  std::vector<KeptChange> still;
  for (KeptChange& k : kept) {
    // Without an undecided change only the unlock is left.
    if (k.held.undecided && Decided(*k.held.undecided)) k.held.undecided.reset();
    if (!k.held.undecided && ReleaseBatch({k.held}).front()) {
      ReleaseHere(k.held);
    } else if (NowMs() >= k.lapses_ms) {
      // Lapsed: whoever takes the lock over recovers what is left.
      ReleaseHere(k.held);
    } else {
      still.push_back(std::move(k));
    }
  }
  if (still.empty()) return;
  MutexLock lock(undecided_mu_);
  for (KeptChange& k : still) undecided_.push_back(std::move(k));
}

Result<ChangeLog::Held> ChangeLog::Lock(const std::string& key, bool check_drop,
                                        int64_t lasts_ms) {
  if (lasts_ms == 0) lasts_ms = kLockMs;
  const int64_t give_up = NowMs() + kLockWaitMs;
  // Another request of this process on the same key: wait for it here, so
  // that only one of them at a time asks the database.
  if (!ReserveHere(key, give_up)) {
    return UnavailableError("the change log lock on " + key + " stays taken");
  }
  struct Reservation {
    ChangeLog& log;
    const std::string& key;
    bool kept = false;
    ~Reservation() {
      if (!kept) log.ReleaseHere(key);
    }
  } reservation{*this, key};
  // A lock let go inside Lock; the reservation goes with the return. One
  // whose unlock fails is kept (KeepLocked), with the reservation: false.
  auto let_go = [this, &reservation](const Held& held) {
    if (ReleaseBatch({held}).front()) return true;
    reservation.kept = true;
    KeepLocked(held);
    return false;
  };
  int64_t pause_ms = 5;
  auto pause = [this, &pause_ms] {
    clock_.SleepFor(std::chrono::milliseconds(pause_ms));
    pause_ms = std::min<int64_t>(pause_ms * 2, 50);
  };
  std::optional<Held> held;
  while (!held) {
    const int64_t now = NowMs();
    db::LockRequest request{key, db::LogStore::NewLockToken(), now + lasts_ms};
    LockOutcome outcome = locks_.Submit(LockStep{request, check_drop && key != kDropLock});
    if (outcome.inserted) {
      held = Held{db::HeldLock{key, request.token}, std::nullopt, std::nullopt};
    } else if (outcome.inserted.error().code == ErrorCode::kAlreadyExists) {
      // Someone holds it: taken over when its holder is dead or it expired.
      auto abandoned = log_.AbandonedLock(key, now);
      if (!abandoned) return std::unexpected(std::move(abandoned.error()));
      if (abandoned->has_value()) {
        // The dead holder's intents are decided before the token changes: a
        // token gone reads as released, and an unsettled intent of a
        // released token as done. Before anything else changes this id, too,
        // so that the decision reads the store the holder left.
        if (auto st = RecoverAbandoned(key, **abandoned); !st) return std::unexpected(st.error());
        auto taken = log_.TakeOverLock(key, **abandoned, instance_, now + lasts_ms);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (taken->has_value()) {
          held = Held{db::HeldLock{key, (*taken)->token}, std::nullopt, std::nullopt};
          if (check_drop && key != kDropLock) outcome.dropping = log_.HeldByLive(kDropLock, NowMs());
        }
      }
    } else {
      // The insert may have landed unseen: the lock is let go once the
      // database answers again (DecideUndecided), not left to lapse.
      reservation.kept = true;
      KeepLocked(Held{db::HeldLock{key, request.token}, std::nullopt, std::nullopt});
      return std::unexpected(outcome.inserted.error());
    }
    // A change gives way while a drop is under way (below).
    if (held) {
      const bool give_way = !outcome.dropping || *outcome.dropping;
      if (give_way && !let_go(*held) && outcome.dropping) {
        return UnavailableError("the change log lock on " + key + " could not be let go");
      }
      if (!outcome.dropping) return std::unexpected(std::move(outcome.dropping.error()));
      if (*outcome.dropping) held.reset();
    }
    if (!held) {
      if (NowMs() >= give_up) return UnavailableError("the change log lock on " + key + " stays taken");
      pause();
    }
  }
  // The drop keeps its lock, so that no new change starts, and waits until
  // the changes under way are done: the drop and the changes of single ids
  // exclude each other, so the log's order is the store's.
  if (key == kDropLock) {
    while (true) {
      auto others = log_.LiveLocksOtherThan(kDropLock, NowMs());
      if (!others) {
        (void)let_go(*held);
        return std::unexpected(std::move(others.error()));
      }
      if (*others == 0) break;
      if (NowMs() >= give_up) {
        (void)let_go(*held);
        return UnavailableError("changes under way hold the drop off");
      }
      pause();
    }
  }
  reservation.kept = true;
  return std::move(*held);
}

void ChangeLog::Unlock(const Held& held) {
  // A lock left behind expires (kLockMs) or goes with its dead holder.
  if (held.lock.key == kDropLock) {
    // The drop's lock at once: every change waits while it stands.
    if (held.undecided || !ReleaseBatch({held}).front()) {
      KeepLocked(held);
    } else {
      ReleaseHere(held.lock.key);
    }
    return;
  }
  // After the answer: the change is acknowledged once its data write is
  // known; its settle and unlock follow with those of the others answered
  // meanwhile (a process that dies first leaves them to recovery).
  releases_.Post(held);
}

Result<db::Written> ChangeLog::Logged(Held& held, db::LogIntent intent,
                                      const std::function<Status()>& write,
                                      const records::DataPoint* create) {
  intent.holder = instance_;
  intent.lock = held.lock.key;
  intent.token = held.lock.token;
  if (held.also) {
    intent.also_lock = held.also->key;
    intent.also_token = held.also->token;
  }
  intent.state = std::string(kPending);
  intent.time = NowText();
  intent.expires_ms = NowMs() + kLockMs;
  // Without its intent no data write happens: the change is refused.
  Result<int64_t> seq = 0;
  int64_t claim_above = 0, covering = 0;
  std::optional<Status> written_with_claim;
  while (true) {
    ClaimOutcome claimed = claims_.Submit(ClaimRequest{&intent, claim_above, create});
    seq = std::move(claimed.seq);
    written_with_claim = std::move(claimed.written);
    if (!seq) break;
    // A number below the walk (this process idle while others went far
    // ahead, their intents removed since) is never integrated: void it and
    // claim again above. The walk never passes a pending intent, so once
    // the number is at or above next_seq it stays walkable.
    Result<db::LogState>& state = claimed.state;
    if (!state) {
      seq = std::unexpected(std::move(state.error()));
      break;
    }
    // From next_seq on every number takes one index (IntegrateOnce), so
    // the state read after the claim fixes this change's.
    covering = state->size + (*seq - state->next_seq) + 1;
    if (*seq >= state->next_seq) break;
    if (auto voided = log_.SettleIntent(*seq, kVoid, SettleMac(intent, kVoid)); !voided) {
      seq = std::unexpected(std::move(voided.error()));
      break;
    }
    claim_above = state->next_seq - 1;
  }
  if (!seq) {
    // The insert may have landed unseen: when the intent under that number
    // is ours, voiding it keeps the walk going. A number not ours is left
    // alone (a settle there would decide another writer's claim). An intent
    // that cannot be read now, or not yet, may land with nothing to say it
    // failed: the lock stays, and recovery decides it once it lapses.
    auto stored = log_.GetIntent(intent.seq);
    bool decided = false;
    bool ours = false;
    if (stored && stored->has_value()) {
      const db::LogIntent& there = **stored;
      ours = SameWrite(there, intent);
      decided =
          !ours || log_.SettleIntent(intent.seq, kVoid, SettleMac(intent, kVoid)).has_value();
    }
    if (!decided) held.undecided = Undecided{intent, ours};
    return std::unexpected(std::move(seq.error()));
  }
  Status written = written_with_claim ? std::move(*written_with_claim) : write();
  // A success needs no settle: the lock going says done. A failed call may
  // still have written: the store says, and the settle is stored before the
  // lock goes, or the lock stays for recovery.
  if (!written && !Recover(intent)) held.undecided = Undecided{std::move(intent), true};
  if (!written) return std::unexpected(std::move(written.error()));
  return db::Written{static_cast<uint64_t>(covering)};
}

std::optional<uint64_t> ChangeLog::PublishedSize() const {
  if (rolled_back_.load(std::memory_order_acquire) || options_.signer == nullptr ||
      !checked_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  // Never a size below what this process served or signed (docs/log-integration.md).
  const std::optional<SeenCheckpoint> seen = floor_.Current();
  auto state = log_.State();
  if (!state || state->checkpoint.empty()) return std::nullopt;
  if (seen && static_cast<uint64_t>(state->size) < seen->size) return std::nullopt;
  return static_cast<uint64_t>(state->size);
}

}  // namespace pm::tlog
