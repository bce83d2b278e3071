// The change log's integrator thread: its loop, and its stop when the log
// goes.
#include <chrono>
#include <thread>

#include "tlog/change_log.h"
#include "tlog/log_metrics.h"

namespace pm::tlog {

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
    DecideUndecided();
    auto published = IntegrateOnce();
    if (options_.witnesses != nullptr) ShowWitnesses(*options_.witnesses);
    if (!published && published.error().code != ErrorCode::kUnavailable) {
      err_.Write("change log: integration failed: " + published.error().message + "\n");
    }
    // While changes wait, passes run back to back: a pass takes all that
    // waits, so the log keeps the pace of the writes, and it sleeps only
    // when a pass found nothing to publish.
    const bool busy = published && *published > 0;
    const auto next = std::chrono::steady_clock::now() +
                      (busy ? std::chrono::milliseconds(0) : options_.integrate_every);
    MutexLock lock(integrator_mu_);
    // A wake without stopping_ set is spurious: the wait goes on to next.
    while (!stopping_ && integrator_wake_.WaitUntil(integrator_mu_, next)) {
    }
    if (stopping_) return;
  }
}

}  // namespace pm::tlog
