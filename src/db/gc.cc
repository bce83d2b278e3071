/*
 * Writes the purge line, reads the marked _ids through a store, has the writer remove them and
 * folds its outcomes into one result.
 */
#include "db/gc.h"

#include "db/data_point_store.h"
#include "output/log_time.h"

namespace pm::db {

std::string PurgeLine(std::time_t t) {
  return "\x1b[97;42m[GC] " + output::FormatLogTime(t) + " Cleaning... \x1b[0m \n";
}

Result<int64_t> GC(const Database& mongo, output::LineSink& out, PointWriter& writer) {
  out.Write(PurgeLine(std::time(nullptr)));
  const DataPointStore points(mongo);
  auto marked = points.MarkedIds();
  if (!marked) return std::unexpected(std::move(marked.error()));
  Status first_failure;
  int64_t removed = 0;
  for (Status& st : writer.RemoveMarked(*marked)) {
    if (!st) {
      // Holds success until a removal fails; later failures do not replace it, and the count is
      // then not returned.
      if (first_failure) first_failure = std::move(st);
    } else {
      ++removed;
    }
  }
  if (!first_failure) return std::unexpected(std::move(first_failure.error()));
  return removed;
}

}  // namespace pm::db
