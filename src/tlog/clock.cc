/*
 * Backs the Clock interface with the system's wall clock and a blocking thread sleep, through one
 * stateless instance shared by the whole process.
 */
#include "tlog/clock.h"

#include <thread>

namespace pm::tlog {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  void SleepFor(std::chrono::milliseconds pause) const override {
    std::this_thread::sleep_for(pause);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace pm::tlog
