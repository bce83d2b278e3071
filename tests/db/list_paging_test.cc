#include "db/list_paging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/names.h"
#include "db/data_point_document.h"
#include "records/body.h"
#include "records/data_point.h"

namespace pm::db {
namespace {

using records::Body;
using records::DataPoint;
using records::ObjectId;
using records::ReadJsonBody;

// A failed encoding is reported as a test failure and gives -1, so the caller still has a number
// to compare.
int64_t StoredSize(const DataPoint& dp) {
  const Result<db::Bson> doc = ToDocument(dp);
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  return doc ? static_cast<int64_t>(doc->get()->len) : -1;
}

// Reads one JSON value from the start of the text. Where the reader stopped is not checked, so
// pass a single value with nothing after it.
Body BodyOf(std::string_view json) {
  size_t pos = 0;
  Result<Body> body = ReadJsonBody(json, pos);
  EXPECT_TRUE(body.has_value()) << json;
  return body ? std::move(*body) : Body();
}

DataPoint SmallestStorable() {
  DataPoint dp;
  dp.ID = ObjectId{};
  dp.Header.UserID = std::string(kActingUser);
  return dp;
}

TEST(ListPagingTest, SmallestDataPointIsTheZeroRecordWithOwnerAndId) {
  EXPECT_EQ(StoredSize(SmallestStorable()), kSmallestDataPointBytes);
}

// Every field given a value makes the document larger, never smaller, so the
// zero record bounds every stored one from below.
TEST(ListPagingTest, NoFieldMakesTheDocumentSmaller) {
  struct Case {
    std::string name;
    void (*change)(DataPoint&);
  };
  const std::vector<Case> cases = {
      {"header id", [](DataPoint& dp) { dp.Header.ID = "x"; }},
      {"creation time", [](DataPoint& dp) { dp.Header.CreationDateTime = Instant{1, 0, 0}; }},
      {"schema name", [](DataPoint& dp) { dp.Header.SchemaID.Name = "x"; }},
      {"version", [](DataPoint& dp) { dp.Header.SchemaID.Version.Major = 3000000000; }},
      {"modality", [](DataPoint& dp) { dp.Header.AcquisitionProvenance.Modality = "x"; }},
      {"sequence id", [](DataPoint& dp) { dp.Header.AdditionalProperties.SequenceID = 1; }},
      {"delete mark", [](DataPoint& dp) { dp.Header.AdditionalProperties.Delete = 1; }},
      {"body false", [](DataPoint& dp) { dp.Body = BodyOf("false"); }},
      {"body empty text", [](DataPoint& dp) { dp.Body = BodyOf(R"("")"); }},
      {"body empty object", [](DataPoint& dp) { dp.Body = BodyOf("{}"); }},
      {"body empty array", [](DataPoint& dp) { dp.Body = BodyOf("[]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataPoint dp = SmallestStorable();
    // The record is new for each case, so changes do not add up and hide one that shrinks the
    // document.
    c.change(dp);
    EXPECT_GE(StoredSize(dp), kSmallestDataPointBytes);
  }
}

}  // namespace
}  // namespace pm::db
