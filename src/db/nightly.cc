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
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the calendar decide whether that midnight is in DST
  return std::mktime(&tm);
}

void StartNightlyPurge(std::shared_ptr<const Database> db, output::LineSink& out,
                       output::LineSink& err, PointRemover remove) {
  std::thread([db = std::move(db), &out, &err, remove = std::move(remove)] {
    std::time_t next = NextLocalMidnight(std::time(nullptr));
    while (true) {
      std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(next));
      if (std::time(nullptr) < next) continue;  // woke early
      std::thread([db, &out, &err, remove] {
        const std::time_t started = std::time(nullptr);
        const Result<int64_t> removed = GC(*db, out, remove);
        metrics::Process().RecordPurge(started, removed.has_value(), removed.value_or(0));
        if (!removed) err.Write("GC Failed.\n");
      }).detach();
      next = NextLocalMidnight(std::max(next, std::time(nullptr)));
    }
  }).detach();
}

}  // namespace pm::db
