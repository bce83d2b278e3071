// The in-memory store's collections, its faults and its clock.
#include <thread>
#include <utility>

#include "memory_store.h"

namespace pm::tlog::testing {

// Keeps the test clock and the data shared by the store's processes, each behind a mutex, and
// decides what fault a call meets. A store call first goes through Enter, which counts it and
// picks a rule, and then reads or changes the data in With, whose callback runs under the mutex. A
// process once cut off stays in the set, so its later calls fail.
std::chrono::system_clock::time_point FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

void FakeClock::SleepFor(std::chrono::milliseconds pause) const {
  Advance(pause);
  // Other threads of the log (its releases) get their turn as in a real pause.
  std::this_thread::yield();
}

void FakeClock::Advance(std::chrono::milliseconds by) const {
  MutexLock lock(mu_);
  now_ += by;
}

void MemoryDatabase::Inject(FaultRule rule) {
  MutexLock lock(mu_);
  rules_.push_back(std::move(rule));
}

int MemoryDatabase::Calls(Call call, std::string_view process) const {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& [key, count] : calls_) {
    if (key.first == call && (process.empty() || key.second == process)) n += count;
  }
  return n;
}

bool MemoryDatabase::CutOff(std::string_view process) const {
  MutexLock lock(mu_);
  return cut_.contains(std::string(process));
}

void MemoryDatabase::With(const std::function<void(Data&)>& f) {
  MutexLock lock(mu_);
  f(data_);
}

MemoryDatabase::Data MemoryDatabase::Copy() const {
  MutexLock lock(mu_);
  return data_;
}

// The first rule that fits call and process decides, in the order of injection; a rule with times
// at 0 is spent, and one below 0 is never counted down.
MemoryDatabase::Step MemoryDatabase::Enter(Call call, const std::string& process) {
  MutexLock lock(mu_);
  ++calls_[{call, process}];
  if (cut_.contains(process)) return Step{Fault::kFail, 0, nullptr};
  for (FaultRule& rule : rules_) {
    if (rule.call != call || rule.times == 0) continue;
    if (!rule.process.empty() && rule.process != process) continue;
    // A skipped call ends the search, so later rules do not see it: with skip 2 and times 1, the
    // third fitting call is hit.
    if (rule.skip > 0) {
      --rule.skip;
      return {};
    }
    if (rule.times > 0) --rule.times;
    if (rule.fault == Fault::kCrash) cut_.insert(process);
    // Carries no fault, so the call itself succeeds after between has run.
    if (rule.fault == Fault::kBefore) return Step{std::nullopt, 0, rule.between};
    return Step{rule.fault, rule.keep, rule.between};
  }
  return {};
}

void MemoryDatabase::Cut(const std::string& process) {
  MutexLock lock(mu_);
  cut_.insert(process);
}

}  // namespace pm::tlog::testing
