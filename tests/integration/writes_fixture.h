// The writes tests' fixture: the stored documents read back, and the records
// the tests write.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace pm::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kJson = "application/json; charset=utf-8";

// The canonical extended JSON of the value at a dotted path, or "<absent>".
inline std::string At(const bson_t* doc, const char* path) {
  bson_iter_t it;
  bson_iter_t found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, path, &found)) {
    return "<absent>";
  }
  pm::db::Bson holder;
  bson_append_iter(holder.get(), "v", 1, &found);
  const std::string json = ToJson(holder.get());  // { "v" : ... }
  return json.substr(8, json.size() - 10);
}

// The document without "_id", as canonical extended JSON.
inline std::string WithoutId(const bson_t* doc) {
  bson_t copy;
  bson_init(&copy);
  bson_copy_to_excluding_noinit(doc, &copy, "_id", nullptr);
  const std::string json = ToJson(&copy);
  bson_destroy(&copy);
  return json;
}

// The 24 hex digits of the document's ObjectId "_id", or "" when it has none.
inline std::string OidHex(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) return "";
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

// The "id" at the start of an answered record.
inline std::string AnsweredId(const std::string& body) {
  static const std::regex kId(R"re(^\{"id":"([0-9a-f]{24})",)re");
  std::smatch m;
  return std::regex_search(body, m, kId) ? m[1].str() : "";
}

// The stored form of a record bound from {} and owned by the acting user.
inline constexpr std::string_view kEmptyStored =
    R"({ "header" : { "creation_date_time" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
    R"("schema_id" : { "namespace" : "", "name" : "", "version" : { "major" : { "$numberInt" : "0" }, )"
    R"("minor" : { "$numberInt" : "0" } } }, "acquisition_provenance" : { "source_name" : "", )"
    R"("source_creation_date_time" : "", "modality" : "" }, "user_id" : "test_id", )"
    R"("additional_properties" : {  } }, "body" : null })";

// The answer for a record bound from {}, after its "id".
inline constexpr std::string_view kEmptyAnsweredRest =
    R"("header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z","schema_id":{"namespace":"",)"
    R"("name":"","version":{"major":0,"minor":0}},"acquisition_provenance":{"source_name":"",)"
    R"("source_creation_date_time":"","modality":""},"user_id":"test_id",)"
    R"("additional_properties":{"sequence_id":0,"delete":0}},"body":null})";

inline constexpr std::string_view kFullRecord =
    R"({"header":{"id":"p1","creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
    R"("schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},)"
    R"("acquisition_provenance":{"source_name":"watch","source_creation_date_time":"last week",)"
    R"("modality":"sensed"},"user_id":"test_id","additional_properties":{"sequence_id":5,)"
    R"("delete":1}},"body":{"b":1,"a":[1.5,"x"]}})";

class WritesTest : public ServiceTest {
 protected:
  static HttpResponse Post(std::string_view body) { return Http("POST", "/dsu/dataPoints", {}, body); }
  static HttpResponse Put(std::string_view id, std::string_view body) {
    return Http("PUT", "/dsu/dataPoints/" + std::string(id), {}, body);
  }
  static HttpResponse Delete(std::string_view id) {
    return Http("DELETE", "/dsu/dataPoints/" + std::string(id));
  }

  // Standard error from `from` up to a marker line written after it, so that
  // every line of the requests answered before is in it.
  static std::string StderrThrough(size_t from) {
    static int markers = 0;
    const std::string marker = "marker" + std::to_string(++markers);
    EXPECT_EQ(Http("GET", "/dsu/ids?created_on_or_after=" + marker).status, 400);
    EXPECT_TRUE(server().WaitForStderr("Time is= " + marker + "\n", 5s, from));
    const std::string err = server().Stderr().substr(from);
    return err.substr(0, err.find("Time is= " + marker + "\n"));
  }

  // Every stored data point, each as canonical extended JSON with its _id.
  static std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    for (const auto& d : db().Find("dataPoints")) out.push_back(ToJson(d.get()));
    return out;
  }
};


}  // namespace pm::testing
