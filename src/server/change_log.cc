#include "server/change_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "codec/hex.h"
#include "db/data_point_document.h"
#include "json/writer.h"
#include "merkle/head.h"
#include "merkle/sha256.h"
#include "note/open.h"
#include "server/change_digests.h"
#include "server/log_metrics.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "tlog/hash.h"
#include "tlog/integrate.h"
#include "tlog/proof.h"
#include "tlog/tile.h"

namespace pm::server {
namespace {

// A process is alive while its heartbeat, renewed each second, is younger
// than this; the lease lasts as long.
constexpr int64_t kAliveMs = 15'000;
// A lock outlives any single driver call (60 s time-outs) of its holder.
constexpr int64_t kLockMs = 120'000;
// How long a writer waits for another live writer of the same id.
constexpr int64_t kLockWaitMs = 30'000;
// Intents walked per pass at most.
constexpr int64_t kBatch = 1024;
// Requests written together at most by one group-commit step: FerretDB
// goes on inserting past a duplicate key in later chunks of 100, which an
// ordered claim insert must not meet.
constexpr size_t kGroupBatch = 100;

// The one outcome of a step made once for a whole batch, given to each.
template <typename Outcome, typename Item>
std::vector<Outcome> ForEach(const std::vector<Item>& items, const Outcome& outcome) {
  return std::vector<Outcome>(items.size(), outcome);
}

constexpr std::string_view kPending = "pending";
constexpr std::string_view kDone = "done";
constexpr std::string_view kVoid = "void";

std::atomic<ChangeLog*> installed{nullptr};

// The lock the drop takes; per-id locks are "id:" and the header id.
const std::string kDropLock = "drop";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NowText() { return merkle::Rfc3339Utc(std::chrono::system_clock::now()); }

std::optional<records::ObjectId> ParseObjectId(std::string_view hex) {
  auto bytes = codec::HexDecode(hex);
  records::ObjectId id;
  if (!bytes || bytes->size() != id.bytes.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

std::optional<tlog::EntryKind> KindOf(std::string_view kind) {
  if (kind == "create") return tlog::EntryKind::kCreate;
  if (kind == "replace") return tlog::EntryKind::kReplace;
  if (kind == "delete") return tlog::EntryKind::kDelete;
  if (kind == "drop") return tlog::EntryKind::kDrop;
  return std::nullopt;
}

std::optional<tlog::Hash> HashOf(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  auto bytes = codec::HexDecode(hex);
  if (!bytes || bytes->size() != tlog::kHashSize) return std::nullopt;
  return *bytes;
}

// The entry of a settled intent.
Result<std::string> EntryOf(const db::LogIntent& in) {
  auto kind = KindOf(in.kind);
  if (!kind) return InternalError("intent " + std::to_string(in.seq) + " of kind " + in.kind);
  tlog::LogEntry e;
  e.kind = *kind;
  if (*kind != tlog::EntryKind::kDrop) e.id = in.id;
  if (*kind == tlog::EntryKind::kReplace && !in.to.empty()) e.to = in.to;
  e.seq = static_cast<uint64_t>(in.seq);
  e.before = HashOf(in.before);
  e.after = HashOf(in.after);
  e.leaf = HashOf(in.leaf);
  e.time = in.time;
  return tlog::FormatEntry(e);
}

// The text a signed note signs: everything up to the blank line.
std::string_view NoteText(std::string_view note) {
  const size_t end = note.find("\n\n");
  return end == std::string_view::npos ? note : note.substr(0, end + 1);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole or not at all: a temporary file renamed over the old one.
Status WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return InternalError("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return InternalError("cannot rename to " + path);
  return {};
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
      return UnavailableError(log_.rollback_message_);
    }
    if (log_.options_.signer == nullptr) {
      return UnavailableError("signing is not configured (PM_SIGNING_KEY)");
    }
    return {};
  }

  ChangeLog& log_;
};

// The integrator's view of the stored tiles, without the route checks.
namespace {
class RawTiles final : public tlog::LogReader {
 public:
  explicit RawTiles(const db::LogStore& store) : store_(store) {}
  Result<std::string> LatestCheckpoint() override { return NotFoundError("not served here"); }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    return Read(tlog::TilePath(level, index, width));
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    return Read(tlog::EntriesPath(index, width));
  }

 private:
  Result<std::string> Read(const std::string& path) {
    auto tile = store_.GetTile(path);
    if (!tile) return std::unexpected(std::move(tile.error()));
    if (!tile->has_value()) return NotFoundError("no " + path);
    return std::move(**tile);
  }
  const db::LogStore& store_;
};
}  // namespace

namespace {
std::string NewInstanceName() { return db::NewObjectId().Hex() + "-" + std::to_string(::getpid()); }
}  // namespace

ChangeLog::ChangeLog(const db::Database& db, ChangeLogOptions options, output::LineSink& err)
    : db_(db),
      points_(db),
      instance_(NewInstanceName()),
      log_(db, options.log_database, instance_),
      options_(std::move(options)),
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
      }) {}

void ChangeLog::FlushReleases() const { releases_.Flush(); }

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
    const std::vector<ClaimRequest>& claims) const {
  int64_t after = seq_seen_;
  std::vector<db::LogIntent*> intents;
  intents.reserve(claims.size());
  for (const ClaimRequest& c : claims) {
    after = std::max(after, c.claim_above);
    intents.push_back(c.intent);
  }
  std::vector<Result<int64_t>> claimed = log_.ClaimIntents(intents, after);
  bool any = false;
  for (const Result<int64_t>& seq : claimed) {
    if (seq) seq_seen_ = std::max(seq_seen_, *seq);
    any = any || seq.has_value();
  }
  // One read of the state after the insert, for every number it claimed.
  Result<db::LogState> state = db::LogState{};
  if (any) state = log_.State();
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

bool ChangeLog::ReserveHere(const std::string& key, int64_t give_up_ms) const {
  std::unique_lock lock(here_mu_);
  const std::chrono::system_clock::time_point give_up{std::chrono::milliseconds(give_up_ms)};
  if (!here_released_.wait_until(lock, give_up, [&] { return !held_here_.contains(key); })) {
    return false;
  }
  held_here_.insert(key);
  return true;
}

void ChangeLog::ReleaseHere(const std::string& key) const {
  {
    std::lock_guard lock(here_mu_);
    held_here_.erase(key);
  }
  here_released_.notify_all();
}

void ChangeLog::ReleaseHere(const Held& held) const {
  if (held.also) ReleaseHere(held.also->key);
  ReleaseHere(held.lock.key);
}

void ChangeLog::KeepLocked(Held held) const {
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
  Status closed = log_.InsertIntent(closing);
  if (closed) return true;
  if (closed.error().code != ErrorCode::kAlreadyExists) return false;
  auto there = log_.GetIntent(u.intent.seq);
  if (!there || !there->has_value()) return false;
  if (!SameWrite(**there, u.intent)) return true;
  u.stored = true;
  return Recover(u.intent).has_value();
}

void ChangeLog::DecideUndecided() const {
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

Result<ChangeLog::Held> ChangeLog::Lock(const std::string& key, bool check_drop) const {
  const int64_t give_up = NowMs() + kLockWaitMs;
  // Another request of this process on the same key: wait for it here, so
  // that only one of them at a time asks the database.
  if (!ReserveHere(key, give_up)) {
    return UnavailableError("the change log lock on " + key + " stays taken");
  }
  struct Reservation {
    const ChangeLog& log;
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
  auto pause = [&pause_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    pause_ms = std::min<int64_t>(pause_ms * 2, 50);
  };
  std::optional<Held> held;
  while (!held) {
    const int64_t now = NowMs();
    db::LockRequest request{key, db::LogStore::NewLockToken(), now + kLockMs};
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
        auto taken = log_.TakeOverLock(key, **abandoned, instance_, now + kLockMs);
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

Status ChangeLog::RecoverAbandoned(const std::string& key, const std::string& token) const {
  auto pending = log_.PendingUnder(key, token);
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (const db::LogIntent& intent : *pending) {
    if (auto decided = Recover(intent); !decided) return std::unexpected(decided.error());
  }
  return {};
}

void ChangeLog::Unlock(const Held& held) const {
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

Result<std::string> ChangeLog::Decide(const db::LogIntent& in) const {
  if (in.kind == "drop") {
    auto oid = ParseObjectId(in.oid);
    if (!oid) return InternalError("drop intent without its time");
    auto older = points_.CountMadeBefore(*oid);
    if (!older) return std::unexpected(std::move(older.error()));
    return std::string(*older == 0 ? kDone : kVoid);
  }
  auto oid = ParseObjectId(in.oid);
  if (!oid) return std::string(kVoid);
  auto now = points_.GetByObjectId(*oid);
  if (!now) return std::unexpected(std::move(now.error()));
  if (in.kind == "create") return std::string(now->has_value() ? kDone : kVoid);
  if (in.kind == "delete") return std::string(now->has_value() ? kVoid : kDone);
  if (in.kind == "replace") {
    return std::string(now->has_value() && RecordDigest(**now) == in.after ? kDone : kVoid);
  }
  return std::string(kVoid);
}

Result<std::string> ChangeLog::Recover(const db::LogIntent& in) const {
  auto decided = Decide(in);
  if (!decided) return decided;
  auto settled = log_.SettleIntent(in.seq, *decided);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return decided;
  // Someone else settled it first: theirs stands.
  auto again = log_.GetIntent(in.seq);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!again->has_value()) return InternalError("intent " + std::to_string(in.seq) + " vanished");
  return (*again)->state;
}

Status ChangeLog::Logged(Held& held, db::LogIntent intent,
                         const std::function<Status()>& write,
                         const records::DataPoint* create) const {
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
  int64_t claim_above = 0;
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
    if (*seq >= state->next_seq) break;
    if (auto voided = log_.SettleIntent(*seq, kVoid); !voided) {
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
      decided = !ours || log_.SettleIntent(intent.seq, kVoid).has_value();
    }
    if (!decided) held.undecided = Undecided{intent, ours};
    return std::unexpected(std::move(seq.error()));
  }
  Status written = written_with_claim ? std::move(*written_with_claim) : write();
  // A success needs no settle: the lock going says done. A failed call may
  // still have written: the store says, and the settle is stored before the
  // lock goes, or the lock stays for recovery.
  if (!written && !Recover(intent)) held.undecided = Undecided{std::move(intent), true};
  return written;
}

Status ChangeLog::Drop() const {
  auto held = Lock(kDropLock);
  if (!held) return std::unexpected(std::move(held.error()));
  db::LogIntent intent;
  intent.kind = "drop";
  // The ObjectId of the drop's moment: recovery asks whether any point
  // older than it is left.
  intent.oid = db::NewObjectId().Hex();
  Status st = Logged(*held, std::move(intent), [&] { return db::DropDatabase(db_); });
  Unlock(*held);
  return st;
}

Status ChangeLog::CheckAgainstStateFile(const db::LogState& state) {
  if (options_.state_file.empty()) return {};
  auto file = ReadFile(options_.state_file);
  if (!file) return {};
  auto kept = tlog::ParseCheckpoint(NoteText(*file));
  if (!kept) return {};  // not ours to judge: it is replaced at the next checkpoint
  std::string why;
  if (static_cast<uint64_t>(state.size) < kept->size) {
    why = "holds " + std::to_string(state.size) + " entries, fewer than the " +
          std::to_string(kept->size) + " of the last checkpoint signed";
  } else {
    RawTiles tiles(log_);
    tlog::TileHashReader hashes(tiles, static_cast<uint64_t>(state.size));
    auto root = tlog::TreeRoot(kept->size, hashes);
    if (!root) {
      why = "cannot show the tree of the last checkpoint signed (" + root.error().message + ")";
    } else if (*root != kept->root) {
      why = "is inconsistent with the last checkpoint signed (size " +
            std::to_string(kept->size) + ")";
    }
  }
  if (why.empty()) return {};
  rollback_message_ = "the log database " + log_.database_name() + " " + why +
                      ", kept in " + options_.state_file +
                      ": it was restored from an older backup or altered";
  MarkRolledBack(rolled_back_);
  err_.Write("change log: " + rollback_message_ + ". Restore the latest backup of " +
             log_.database_name() + ", or to start a new log on purpose drop it and remove " +
             options_.state_file + "; until then the log routes answer 503 and no checkpoint " +
             "is signed.\n");
  return UnavailableError(rollback_message_);
}

Result<uint64_t> ChangeLog::IntegrateOnce() {
  if (rolled_back_.load(std::memory_order_acquire)) return UnavailableError(rollback_message_);
  const int64_t now = NowMs();
  if (auto st = log_.Heartbeat(instance_, now + kAliveMs); !st) return std::unexpected(st.error());
  auto lease = TakeLeaseShown(log_, instance_, now, now + kAliveMs);
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (!*lease) return 0;

  auto state = StateShown(log_);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto st = CheckAgainstStateFile(*state); !st) return std::unexpected(st.error());

  auto intents = IntentsFromShown(log_, state->next_seq, kBatch);
  if (!intents) return std::unexpected(std::move(intents.error()));
  int64_t expected = state->next_seq;
  std::vector<std::string> entries;
  std::vector<int64_t> entry_seqs;
  // Claims leave no holes (db::LogStore::ClaimIntent); one made by hand
  // (an intent removed from the database) is closed once it has been
  // missing long enough for no writer to be filling it. The walk stops
  // there either way and reads again from there next pass.
  auto close_gap = [&]() -> Status {
    if (gap_seq_ != expected) {
      gap_seq_ = expected;
      gap_since_ms_ = now;
    }
    if (now - gap_since_ms_ < kAliveMs) return {};
    db::LogIntent gap;
    gap.seq = expected;
    gap.kind = "gap";
    gap.state = std::string(kVoid);
    gap.time = NowText();
    Status closed = log_.InsertIntent(gap);
    if (!closed && closed.error().code != ErrorCode::kAlreadyExists) return closed;
    return {};
  };
  for (db::LogIntent& in : *intents) {
    if (in.seq != expected) {
      if (auto st = close_gap(); !st) return std::unexpected(st.error());
      break;
    }
    if (in.state == kPending) {
      auto alive = log_.IsAlive(in.holder, now);
      if (!alive) return std::unexpected(std::move(alive.error()));
      // A live writer's write is over by the intent's expiry, done or not.
      if (*alive && in.expires_ms > now) break;
      auto decided = Recover(in);
      if (!decided) return std::unexpected(std::move(decided.error()));
      in.state = *decided;
    }
    if (in.state == kDone) {
      auto entry = EntryOf(in);
      if (entry && entry->size() > tlog::kMaxBundledEntry) {
        entry = InvalidArgumentError("its entry of " + std::to_string(entry->size()) +
                                     " bytes does not fit a bundle");
      }
      if (entry) {
        entries.push_back(std::move(*entry));
        entry_seqs.push_back(in.seq);
      } else {
        // Stored by a version that acknowledged what the log cannot hold:
        // walked past, so that one such change never stops the log.
        err_.Write("change log: the change " + std::to_string(in.seq) + " (" + in.kind + " of _id " +
                   in.oid + ") is left out of the log: " + entry.error().message + "\n");
      }
    }
    ++expected;
  }
  if (entries.empty() && expected == state->next_seq && !state->checkpoint.empty()) return 0;

  // Entries, tiles and bundles first; every write is the same whoever makes
  // it, so a pass that dies half way leaves nothing the next one undoes.
  const auto old_size = static_cast<uint64_t>(state->size);
  // In inserts of many: one round trip per hundred entries, not per entry,
  // since every write of the process waits its turn on FerretDB.
  std::vector<Status> inserted =
      log_.InsertEntries(static_cast<int64_t>(old_size), entry_seqs, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto index = static_cast<int64_t>(old_size + i);
    const Status& st = inserted[i];
    if (!st && st.error().code == ErrorCode::kAlreadyExists) {
      auto stored = log_.Entry(index);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored != entries[i]) {
        return InternalError("entry " + std::to_string(index) + " is stored otherwise");
      }
    } else if (!st) {
      return std::unexpected(st.error());
    }
  }
  RawTiles tiles(log_);
  tlog::TileHashReader old_hashes(tiles, old_size);
  std::vector<tlog::Hash> leaves;
  leaves.reserve(entries.size());
  for (const std::string& e : entries) leaves.push_back(tlog::LeafHash(e));
  auto integration = tlog::Integrate(old_hashes, leaves);
  if (!integration) return std::unexpected(std::move(integration.error()));
  std::string old_bundle;
  if (const uint32_t w = tlog::PartialTileWidth(0, old_size); w != 0) {
    auto b = tiles.ReadEntryBundle(old_size / tlog::kTileWidth, w);
    if (!b) return std::unexpected(std::move(b.error()));
    old_bundle = std::move(*b);
  }
  auto bundles = tlog::BundleWrites(old_size, old_bundle, entries);
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  std::set<std::string> written;
  for (const auto* writes : {&integration->tiles, &*bundles}) {
    for (const tlog::TileWrite& t : *writes) {
      const std::string path = t.address.entries
                                   ? tlog::EntriesPath(t.address.index, t.address.width)
                                   : tlog::TilePath(t.address.level, t.address.index,
                                                    t.address.width);
      if (auto st = log_.PutTile(path, t.bytes); !st) return std::unexpected(st.error());
      written.insert(path);
    }
  }
  // Every partial tile and bundle from the old size's right edge to the new
  // one's but the new size's own: the old size's, and any a pass that died
  // before moving the state left for a size never published.
  std::vector<std::string> superseded;
  const uint64_t new_size = integration->new_size;
  for (int level = 0; level <= tlog::kMaxTileLevel && tlog::LevelWidth(level, new_size) > 0;
       ++level) {
    const uint64_t first = tlog::LevelWidth(level, old_size) / tlog::kTileWidth;
    const uint64_t last = tlog::LevelWidth(level, new_size) / tlog::kTileWidth;
    const uint32_t kept_width = tlog::PartialTileWidth(level, new_size);
    for (uint64_t index = first; index <= last; ++index) {
      for (uint32_t w = 1; w < tlog::kTileWidth; ++w) {
        if (index == last && w == kept_width) continue;
        superseded.push_back(tlog::TilePath(level, index, w));
        if (level == 0) superseded.push_back(tlog::EntriesPath(index, w));
      }
    }
  }
  std::erase_if(superseded, [&](const std::string& p) { return written.contains(p); });

  db::LogState next;
  next.size = static_cast<int64_t>(integration->new_size);
  next.next_seq = expected;
  if (options_.signer != nullptr) {
    tlog::Checkpoint cp;
    cp.origin = options_.signer->name();
    cp.size = integration->new_size;
    cp.root = integration->root;
    auto note = note::SignNote(tlog::FormatCheckpoint(cp), *options_.signer);
    if (!note) return InternalError(std::move(note.error().message));
    next.checkpoint = std::move(*note);
  }
  auto moved = AdvanceStateShown(log_, *state, next, *intents);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return 0;  // another integrator got there first
  // Partial tiles of older sizes are kept no longer: the tiles collection
  // is read whole by every tile write on FerretDB, so it holds the full
  // tiles and one partial tile per level. A client holding the checkpoint
  // just replaced finds its partial tiles gone and reads the new one.
  if (entries.empty()) superseded.clear();
  if (auto st = log_.RemoveTiles(superseded); !st) {
    err_.Write("change log: " + st.error().message + "\n");
  }
  // Walked intents are kept no longer: every write and settle reads the
  // collection whole on FerretDB, so it stays as small as what is pending.
  if (auto st = log_.RemoveIntentsBelow(next.next_seq); !st) {
    err_.Write("change log: " + st.error().message + "\n");
  }
  if (!next.checkpoint.empty()) {
    if (auto st = log_.PutCheckpoint(next.size, next.checkpoint); !st) {
      return std::unexpected(st.error());
    }
    if (!options_.state_file.empty()) {
      if (auto st = WriteFileAtomically(options_.state_file, next.checkpoint); !st) {
        err_.Write("change log: " + st.error().message + "\n");
      }
    }
  }
  return entries.size();
}

std::optional<uint64_t> ChangeLog::PublishedSize() const {
  if (rolled_back_.load(std::memory_order_acquire) || options_.signer == nullptr) {
    return std::nullopt;
  }
  auto state = log_.State();
  if (!state || state->checkpoint.empty()) return std::nullopt;
  return static_cast<uint64_t>(state->size);
}

void InstallChangeLog(ChangeLog* log) { installed.store(log, std::memory_order_release); }

ChangeLog* InstalledChangeLog() { return installed.load(std::memory_order_acquire); }

}  // namespace pm::server
