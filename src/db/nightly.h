// The nightly purge's scheduler: one thread that sleeps until the next local
// midnight and starts each purge on a thread of its own. The next midnight is
// taken from the calendar every time, so days of 23 or 25 hours (daylight
// saving changes) still end at 00:00:00 local time.
#pragma once

#include <ctime>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "db/gc.h"
#include "db/mongo.h"
#include "output/line_sink.h"

namespace pm::db {

// The first instant after now at which the local clock shows 00:00:00 (or, in
// a zone whose clocks skip midnight, the first instant of that day).
[[nodiscard]] std::time_t NextLocalMidnight(std::time_t now);

// The scheduler thread, from construction until Stop() (or destruction). A
// failed purge writes "GC Failed." to err and the next one runs at the next
// midnight. writer removes each marked point (GC); it outlives the purges. Each purge's start, result
// and removed count go to the process's metrics.
class NightlyPurge {
 public:
  NightlyPurge(std::shared_ptr<const Database> db, output::LineSink& out, output::LineSink& err,
               PointWriter& writer);
  ~NightlyPurge() { Stop(); }
  NightlyPurge(const NightlyPurge&) = delete;
  NightlyPurge& operator=(const NightlyPurge&) = delete;

  // Ends the scheduler: no purge starts after this returns. A purge already
  // running goes on, on its own thread.
  void Stop() EXCLUDES(mu_);

 private:
  void Run(std::shared_ptr<const Database> db, output::LineSink& out, output::LineSink& err,
           PointWriter& writer) EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_;  // signalled by Stop
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace pm::db
