// Clock: every "now" the change log's protocol reads (its heartbeats,
// leases, lock and intent expiries, the gap wait, the times its intents
// carry) and its pauses between tries, so that a test can move time on.
#pragma once

#include <chrono>

namespace pm::tlog {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point Now() const = 0;
  // The pause before a try again.
  virtual void SleepFor(std::chrono::milliseconds pause) const = 0;
};

// The system clock and a real sleep.
const Clock& SystemClock();

}  // namespace pm::tlog
