#include "db/nightly.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "db/gc.h"
#include "metrics/metrics.h"

namespace pm::db {

std::time_t NextLocalMidnight(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime normalizes an overflowing day: 32 January becomes 1 February.
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the calendar decide whether that midnight is in DST
  return std::mktime(&tm);
}

NightlyPurge::NightlyPurge(std::shared_ptr<const Database> db, output::LineSink& out,
                           output::LineSink& err, PointWriter& writer)
    : thread_([this, db = std::move(db), &out, &err, &writer] { Run(db, out, err, writer); }) {}

void NightlyPurge::Stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void NightlyPurge::Run(std::shared_ptr<const Database> db, output::LineSink& out,
                       output::LineSink& err, PointWriter& writer) {
  std::time_t next = NextLocalMidnight(std::time(nullptr));
  MutexLock lock(mu_);
  while (true) {
    if (stopped_) return;
    // The system clock, as the midnight it waits for is one of the calendar.
    if (std::time(nullptr) < next) {
      (void)wake_.WaitUntil(mu_, std::chrono::system_clock::from_time_t(next));
      continue;  // stopped, woke early, or midnight: looked at again above
    }
    std::thread([db, &out, &err, &writer] {
      const std::time_t started = std::time(nullptr);
      const Result<int64_t> removed = GC(*db, out, writer);
      metrics::Process().RecordPurge(started, removed.has_value(), removed.value_or(0));
      if (!removed) err.Write("GC Failed.\n");
    }).detach();
    next = NextLocalMidnight(std::max(next, std::time(nullptr)));
  }
}

}  // namespace pm::db
