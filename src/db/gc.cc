#include "db/gc.h"

#include "db/data_point_store.h"
#include "output/log_time.h"

namespace pm::db {

std::string PurgeLine(std::time_t t) {
  return "\x1b[97;42m[GC] " + output::FormatLogTime(t) + " Cleaning... \x1b[0m \n";
}

Status GC(const Database& mongo, output::LineSink& out, const PointRemover& remove) {
  out.Write(PurgeLine(std::time(nullptr)));
  const DataPointStore points(mongo);
  auto marked = points.MarkedIds();
  if (!marked) return std::unexpected(std::move(marked.error()));
  Status first_failure;
  for (const records::ObjectId& id : *marked) {
    if (Status st = remove(id); !st && first_failure) first_failure = std::move(st);
  }
  return first_failure;
}

}  // namespace pm::db
