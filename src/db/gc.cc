#include "db/gc.h"

#include "base/names.h"
#include "output/log_time.h"

namespace pm::db {

std::string PurgeLine(std::time_t t) {
  return "\x1b[97;42m[GC] " + output::FormatLogTime(t) + " Cleaning... \x1b[0m \n";
}

Result<int64_t> GC(const Database& mongo, output::LineSink& out) {
  out.Write(PurgeLine(std::time(nullptr)));
  Bson filter;
  BSON_APPEND_INT32(filter.get(), "header.additional_properties.delete", 1);
  PooledClient client = mongo.Client();
  const Collection points = mongo.GetCollection(client, kDataPointsCollection);
  return DeleteMany(points, filter.get());
}

}  // namespace pm::db
