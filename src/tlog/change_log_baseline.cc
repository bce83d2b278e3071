// The baseline (docs/log-life.md, "The baseline"): a log that starts over a store
// already holding data points first records that store, one `baseline`
// intent per data point, so that replaying the log gives the store. It runs
// in Open, under the drop's lock (no change runs meanwhile), reads the store
// in batches from one find and claims each batch as changes claim theirs.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "db/log_store.h"
#include "tlog/change_digests.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"

namespace pm::tlog {
namespace {

using change_log_internal::kAliveMs;
using change_log_internal::kBaselineKind;
using change_log_internal::kBaselineLock;
using change_log_internal::kBaselineMs;
using change_log_internal::kDropLock;
using change_log_internal::kPending;
using change_log_internal::kVoid;

// Points read and claimed together: one ordered claim insert (FerretDB
// goes on past a duplicate key in later chunks of 100).
constexpr size_t kBaselineBatch = 100;
// How often a start waiting for another process's baseline looks again, and
// how often a baseline renews its writer's heartbeat (which lasts 15 s).
constexpr std::chrono::milliseconds kBaselinePoll{1000};
constexpr int64_t kHeartbeatMs = 3'000;

}  // namespace

Status ChangeLog::RecordBaseline() {
  bool told = false;
  while (true) {
    auto lock = log_.FindLock(kBaselineLock);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (lock->has_value()) {
      auto alive = log_.IsAlive((*lock)->holder, NowMs());
      if (!alive) return std::unexpected(std::move(alive.error()));
      if (*alive) {
        // Serving now would let this process's writers change records the
        // log does not hold yet.
        if (!told) {
          err_.Write("change log: waiting for process " + (*lock)->holder +
                     " to record the store as the log's baseline\n");
          told = true;
        }
        clock_.SleepFor(kBaselinePoll);
        continue;
      }
    } else {
      auto empty = log_.Empty();
      if (!empty) return std::unexpected(std::move(empty.error()));
      if (!*empty) return {};
      auto points = points_.HoldsAny();
      if (!points) return std::unexpected(std::move(points.error()));
      if (!*points) return {};
    }
    // Alive while it holds the drop's lock: another process's writers give
    // way to a live holder only.
    if (auto st = log_.Heartbeat(instance_, NowMs() + kAliveMs); !st) return st;
    auto held = Lock(kDropLock, true, kBaselineMs);
    if (!held) {
      // Another process's drop or baseline holds it: look again.
      auto live = log_.HeldByLive(kDropLock, NowMs());
      if (live && *live) continue;
      return std::unexpected(std::move(held.error()));
    }
    Status st = BaselineUnderDropLock();
    Unlock(*held);
    if (!st && st.error().code == ErrorCode::kAlreadyExists) continue;
    return st;
  }
}

Status ChangeLog::BaselineUnderDropLock() {
  // Decided again under the lock: another process may have recorded it.
  auto lock = log_.FindLock(kBaselineLock);
  if (!lock) return std::unexpected(std::move(lock.error()));
  db::HeldLock mine{kBaselineLock, ""};
  int64_t now = NowMs();
  if (lock->has_value()) {
    const db::LockHolder& dead = **lock;
    auto alive = log_.IsAlive(dead.holder, now);
    if (!alive) return std::unexpected(std::move(alive.error()));
    if (*alive) return AlreadyExistsError("another process records the baseline");
    // A dead writer's baseline recorded part of the store at most: its
    // intents go void, in one insert, before its token is replaced (a token
    // gone reads as done), and the whole store is recorded again after them.
    auto pending = log_.PendingUnder(kBaselineLock, dead.token);
    if (!pending) return std::unexpected(std::move(pending.error()));
    std::vector<db::LogSettle> settles;
    settles.reserve(pending->size());
    for (const db::LogIntent& in : *pending) {
      settles.push_back({in.seq, std::string(kVoid), SettleMac(in, kVoid)});
    }
    for (Result<bool>& settled : log_.SettleIntents(settles)) {
      if (!settled) return std::unexpected(std::move(settled.error()));
    }
    auto taken = log_.TakeOverLock(kBaselineLock, dead.token, instance_, now + kBaselineMs);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!taken->has_value()) return AlreadyExistsError("the baseline's lock was taken over");
    mine.token = (*taken)->token;
    err_.Write("change log: the baseline process " + dead.holder +
               " left unfinished is voided and recorded again\n");
  } else {
    auto empty = log_.Empty();
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (!*empty) return {};
    mine.token = db::LogStore::NewLockToken();
    Status inserted =
        log_.InsertLocks({db::LockRequest{kBaselineLock, mine.token, now + kBaselineMs}}, instance_)
            .front();
    if (!inserted) return inserted;
  }

  // Above the walk, so that every number claimed is published.
  auto state = log_.State();
  if (!state) return std::unexpected(std::move(state.error()));
  const int64_t claim_above = state->next_seq - 1;
  int64_t heartbeat_due = NowMs() + kHeartbeatMs;
  uint64_t recorded = 0;
  Status read = points_.ReadAllInBatches(
      kBaselineBatch, [&](std::vector<records::DataPoint>& batch) -> Status {
        if (const int64_t t = NowMs(); t >= heartbeat_due) {
          if (auto st = log_.Heartbeat(instance_, t + kAliveMs); !st) return st;
          heartbeat_due = t + kHeartbeatMs;
        }
        std::vector<db::LogIntent> intents(batch.size());
        std::vector<ClaimRequest> claims;
        claims.reserve(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
          const records::DataPoint& dp = batch[i];
          if (!dp.ID) return InternalError("a data point without an ObjectId _id");
          db::LogIntent& in = intents[i];
          in.kind = std::string(kBaselineKind);
          in.id = dp.Header.ID;
          in.oid = dp.ID->Hex();
          if (Status st = DescribeChange(in, nullptr, &dp); !st) return st;
          in.holder = instance_;
          in.lock = kBaselineLock;
          in.token = mine.token;
          in.state = std::string(kPending);
          in.time = NowText();
          in.expires_ms = NowMs() + kBaselineMs;
          claims.push_back(ClaimRequest{&in, claim_above, nullptr});
        }
        // The claim step itself, not its group commit: nothing else of this
        // process claims before it serves.
        for (ClaimOutcome& claimed : ClaimBatch(claims)) {
          if (!claimed.seq) return std::unexpected(std::move(claimed.seq.error()));
          if (!claimed.state) return std::unexpected(std::move(claimed.state.error()));
          if (*claimed.seq < claimed.state->next_seq) {
            return InternalError("a baseline intent claimed below the walk");
          }
        }
        recorded += batch.size();
        return {};
      });
  // Unfinished, the lock stays, and the next start records it again.
  if (!read) return read;
  // One delete decides every intent of the baseline: done.
  if (auto st = log_.UnlockAll({mine}); !st) return st;
  err_.Write("change log: the store's " + std::to_string(recorded) +
             " data points are recorded as the log's baseline\n");
  return {};
}

}  // namespace pm::tlog
