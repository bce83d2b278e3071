// Helpers of the data point tests (records and db): records in and out of
// JSON, bodies as stored documents hold them, a time zone for one scope.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "codec/hex.h"
#include "db/data_point_document.h"
#include "json/writer.h"
#include "records/data_point.h"

namespace pm::records {

inline std::string ToJson(const DataPoint& dp) {
  json::JsonWriter w;
  WriteJson(w, dp);
  EXPECT_FALSE(w.failed()) << w.error();
  return w.Take();
}

inline std::string ToJson(const IdDataPoint& dp) {
  json::JsonWriter w;
  WriteJson(w, dp);
  EXPECT_FALSE(w.failed()) << w.error();
  return w.Take();
}

inline DataPoint MustBind(std::string_view body) {
  Result<DataPoint> r = BindDataPoint(body);
  EXPECT_TRUE(r.has_value()) << "body: " << body << "\nerror: " << (r ? "" : r.error().message);
  return r ? *r : DataPoint{};
}

inline ObjectId IdFromHex(std::string_view hex) {
  Result<std::string> bytes = codec::HexDecode(hex);
  EXPECT_TRUE(bytes && bytes->size() == 12);
  ObjectId id;
  for (size_t i = 0; i < 12 && bytes; ++i) id.bytes[i] = static_cast<uint8_t>((*bytes)[i]);
  return id;
}

// Sets TZ for the life of the object and puts the old value back after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A body as a stored document holds it: the "body" of a document built with
// libbson (BODY("[", BCON_DOUBLE(1), "]")), made apart from the JSON reader.
inline Body StoredBody(bson_t* doc) {
  Body body;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "body")) body = db::BodyFromElement(&it);
  bson_destroy(doc);
  return body;
}
#define BODY(...) StoredBody(BCON_NEW("body", __VA_ARGS__))

inline constexpr char kZeroJson[] =
    R"({"header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z",)"
    R"("schema_id":{"namespace":"","name":"","version":{"major":0,"minor":0}},)"
    R"("acquisition_provenance":{"source_name":"","source_creation_date_time":"","modality":""},)"
    R"("user_id":"","additional_properties":{"sequence_id":0,"delete":0}},"body":null})";

inline constexpr char kHexId[] = "5ae8a6c1e1382339a87a8a3f";

}  // namespace pm::records
