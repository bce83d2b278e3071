// GC: the nightly purge. Removes every data point whose
// header.additional_properties.delete is 1, of every owner, after writing
// its coloured purge line to standard output. It reads the _ids of the
// marked points and hands them to the writer's RemoveMarked, which removes
// exactly those documents, one by one (the change log gives each removal
// its own entry, but for a point it never held), rather than removing them
// all with one remove by filter; the store ends the same. Gives how many it
// removed.
#pragma once

#include <ctime>

#include "db/mongo.h"
#include "db/point_writer.h"
#include "output/line_sink.h"
#include "records/data_point.h"

namespace pm::db {

// The purge line for time t (local time), colour codes always included.
[[nodiscard]] std::string PurgeLine(std::time_t t);

// Gives how many it removed, or the first failure after trying every marked
// point.
[[nodiscard]] Result<int64_t> GC(const Database& mongo, output::LineSink& out, PointWriter& writer);

}  // namespace pm::db
