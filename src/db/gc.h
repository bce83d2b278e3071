// GC: the nightly purge. Removes every data point whose
// header.additional_properties.delete is 1, of every owner, after writing
// its coloured purge line to standard output. It reads the _ids of the
// marked points and hands each to a remover, which removes exactly that
// document (the change log gives each removal its own entry), rather than
// removing them all with one remove by filter; the store ends the same. Gives how many it
// removed.
#pragma once

#include <ctime>
#include <functional>

#include "db/mongo.h"
#include "output/line_sink.h"
#include "records/data_point.h"

namespace pm::db {

// Removes the document with this _id; a document gone meanwhile is success.
using PointRemover = std::function<Status(const records::ObjectId&)>;

// The purge line for time t (local time), colour codes always included.
[[nodiscard]] std::string PurgeLine(std::time_t t);

// Gives how many it removed, or the first failure after trying every marked
// point.
[[nodiscard]] Result<int64_t> GC(const Database& mongo, output::LineSink& out, const PointRemover& remove);

}  // namespace pm::db
