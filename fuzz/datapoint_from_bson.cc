// DataPointFromDocument and IdDataPointFromDocument over arbitrary BSON, as
// far as it is structurally valid (the driver hands out nothing else; it does
// not check UTF-8). Every record read must be written as valid JSON and UTF-8
// or fail cleanly.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

#include "db/data_point_document.h"
#include "fuzz_check.h"
#include "records/data_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) return 0;

  records::DataPoint dp = db::DataPointFromDocument(&doc);
  json::JsonWriter w;
  records::WriteJson(w, dp);
  if (!w.failed()) {
    fuzz::MustBeJson(w.text());
    // What is served binds again (a client may send it back).
    auto again = records::BindDataPoint(w.text());
    fuzz::Check(again.has_value(), "served record does not bind", w.text());
  }

  json::JsonWriter w2;
  records::WriteJson(w2, db::IdDataPointFromDocument(&doc));
  fuzz::Check(!w2.failed(), "id listing record cannot be written");
  fuzz::MustBeJson(w2.text());
  return 0;
}
