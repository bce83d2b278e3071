// The change log's integrator thread: its loop, and its stop when the log
// goes.
#include <chrono>
#include <thread>

#include "tlog/change_log.h"
#include "tlog/log_metrics.h"

namespace pm::tlog {
namespace {

// A pass that published this many found a backlog: the next starts at once.
constexpr uint64_t kBacklogPass = 1024;

}  // namespace

void ChangeLog::StopIntegrator() {
  {
    MutexLock lock(integrator_mu_);
    stopping_ = true;
  }
  integrator_wake_.SignalAll();
  // The thread uses every member: it ends before any of them goes.
  if (integrator_.joinable()) integrator_.join();
}

void ChangeLog::StartIntegrator() {
  integrator_ = std::thread([this] { RunIntegrator(); });
}

void ChangeLog::RunIntegrator() {
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    DecideUndecided();
    auto published = IntegrateOnce();
    if (options_.witnesses != nullptr) ShowWitnesses(*options_.witnesses);
    if (!published && published.error().code != ErrorCode::kUnavailable) {
      err_.Write("change log: integration failed: " + published.error().message + "\n");
    }
    // While changes wait, a pass starts pass_spacing after the one before
    // (at once after one that took a backlog's worth): a pass takes all
    // that waits, so the log keeps the pace of the writes, and a pass's
    // fixed cost on the database (a collection of intents read whole, the
    // state, the tiles, the checkpoint) is shared by more entries than
    // passes back to back would give it. It sleeps integrate_every only
    // after a pass that found nothing to publish.
    const bool busy = published && *published > 0;
    const bool backlog = published && *published >= kBacklogPass;
    const auto next = backlog ? std::chrono::steady_clock::now()
                      : busy  ? started + options_.pass_spacing
                              : std::chrono::steady_clock::now() + options_.integrate_every;
    MutexLock lock(integrator_mu_);
    // A wake without stopping_ set is spurious: the wait goes on to next.
    while (!stopping_ && integrator_wake_.WaitUntil(integrator_mu_, next)) {
    }
    if (stopping_) return;
  }
}

}  // namespace pm::tlog
