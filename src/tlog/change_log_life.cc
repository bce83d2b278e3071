// The change log's life in its process: the start (Open), the heartbeat and
// the lease between passes, and the clean stop (Leave).
#include <utility>

#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"
#include "tlog/log_metrics.h"
#include "tlog/witnessing.h"

namespace pm::tlog {
namespace {

using change_log_internal::kAliveMs;

// The heartbeat and the lease's renewal or poll, each this often. Idle, a
// process without the lease so makes two database calls in 3 s; a
// heartbeat of 15 s is renewed five times, and a lease held is renewed
// long before the others may take it.
constexpr int64_t kRenewMs = 3'000;

}  // namespace

Status ChangeLog::Open() {
  if (auto st = OpenMac(); !st) return st;
  if (!options_.state_dir.empty()) {
    auto folder = ProcessFolder::Take(options_.state_dir, instance_);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Dead for certain: their lease and their documents go now, so their
    // locks are taken over (their intents settled first) and the lease
    // taken at once, not once their heartbeats lapse.
    if (auto st = log_.Forget(folder->Dead()); !st) return st;
    // What they left under their locks, decided together; what this cannot
    // decide now is left to the take-overs and the walk.
    if (auto st = RecoverDead(folder->Dead()); !st) {
      err_.Write("change log: the changes of the processes that ended before this one are left "
                 "to recovery one by one: " + st.error().message + "\n");
    }
    folder->RemoveDead();
    folder_ = std::move(*folder);
  }
  // Replaying the log must give the store: a log that starts over data
  // points records them first (a dead writer's baseline is known dead
  // above, at once, when it shared this folder).
  if (auto st = RecordBaseline(); !st) return st;
  MutexLock pass(pass_mu_);
  auto state = StateShown(log_);
  if (!state) return std::unexpected(std::move(state.error()));
  if (CheckAgainstStateFile(*state, nullptr)) checked_.store(true, std::memory_order_release);
  return {};
}

Result<bool> ChangeLog::KeepAliveAndLease(int64_t now) {
  if (now >= heartbeat_due_ms_) {
    if (auto st = log_.Heartbeat(instance_, now + kAliveMs); !st) return std::unexpected(st.error());
    heartbeat_due_ms_ = now + kRenewMs;
  }
  // A rolled-back log is integrated by no one here: the lease is left to
  // lapse for the others.
  if (rolled_back_.load(std::memory_order_acquire)) return false;
  if (now >= lease_due_ms_) {
    lease_until_ms_ = 0;
    auto lease = TakeLeaseShown(log_, instance_, now, now + kAliveMs);
    if (!lease) return std::unexpected(std::move(lease.error()));
    lease_due_ms_ = now + kRenewMs;
    // Held for a while short of its end: a pass that starts then ends long
    // before another process may take the lease.
    if (*lease) lease_until_ms_ = now + kAliveMs - 2 * kRenewMs;
  }
  return now < lease_until_ms_;
}

void ChangeLog::Leave() {
  StopIntegrator();
  if (options_.witnesses != nullptr) options_.witnesses->HoldUntil(0);  // the next holder submits
  DecideUndecided();
  if (auto st = log_.Leave(instance_); !st) {
    // Left to the heartbeat; the folder's file stays, so that the next
    // process of this folder gives up this one's lease at its start.
    err_.Write("change log: the lease and this process's heartbeat are left to lapse: " +
               st.error().message + "\n");
    return;
  }
  folder_.RemoveOwn();
}

}  // namespace pm::tlog
