// GC: the nightly purge. Removes, in one multi-document remove, every data
// point whose header.additional_properties.delete is 1, of every owner, after
// writing its coloured purge line to standard output. Gives how many it
// removed.
#pragma once

#include <ctime>

#include "db/mongo.h"
#include "output/line_sink.h"

namespace pm::db {

// The purge line for time t (local time), colour codes always included.
[[nodiscard]] std::string PurgeLine(std::time_t t);

[[nodiscard]] Result<int64_t> GC(const Database& mongo, output::LineSink& out);

}  // namespace pm::db
