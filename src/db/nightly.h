// The nightly purge's scheduler: one thread that sleeps until the next local
// midnight and starts each purge on a thread of its own. The next midnight is
// taken from the calendar every time, so days of 23 or 25 hours (daylight
// saving changes) still end at 00:00:00 local time.
#pragma once

#include <ctime>
#include <memory>

#include "db/gc.h"
#include "db/mongo.h"
#include "output/line_sink.h"

namespace pm::db {

// The first instant after now at which the local clock shows 00:00:00 (or, in
// a zone whose clocks skip midnight, the first instant of that day).
[[nodiscard]] std::time_t NextLocalMidnight(std::time_t now);

// Starts the scheduler thread; it runs for the life of the process. A failed
// purge writes "GC Failed." to err and the next one runs at the next midnight.
// remove removes one marked point (GC); it lives as long as the process.
// Each purge's start, result and removed count go to the process's metrics.
void StartNightlyPurge(std::shared_ptr<const Database> db, output::LineSink& out,
                       output::LineSink& err, PointRemover remove);

}  // namespace pm::db
