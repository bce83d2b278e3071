// The change log's back-pressure (docs/log-integration.md, "Back-pressure"): when the
// walk falls too far behind the claims, the claims wait for it, so that
// the lag stays bounded and the writers slow down instead.
#include <algorithm>
#include <chrono>
#include <thread>

#include "tlog/change_log.h"

namespace pm::tlog {
namespace {

// How often a held claim reads the state again: one small read per
// process while it is held, whatever the number of writers waiting.
constexpr std::chrono::milliseconds kPoll{25};

}  // namespace

void ChangeLog::HoldWhileBehind() {
  if (options_.max_backlog <= 0) return;
  const auto behind = [&]() REQUIRES(seq_mu_) {
    return seq_seen_ - walk_seen_ + 1 >= options_.max_backlog;
  };
  if (!behind()) return;
  // The claims of this process run one at a time, so holding this one
  // holds every writer of the process behind it.
  claims_held_.fetch_add(1);
  const auto give_up = std::chrono::steady_clock::now() + options_.max_backlog_wait;
  for (;;) {
    // What was read after the last claim may be old by now. A failed read
    // leaves the wait to its bound.
    if (auto state = log_.State(); state) walk_seen_ = std::max(walk_seen_, state->next_seq);
    if (!behind() || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kPoll);
  }
  claims_held_.fetch_sub(1);
}

}  // namespace pm::tlog
