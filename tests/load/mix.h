// The request mix of the load and fault tests, and the bookkeeping of what
// came back: statuses per kind and the ids of acknowledged creates.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "harness.h"

namespace pm::testing::load {

enum Kind { kCreate, kList, kIds, kCount, kGetOne, kHash, kKinds };
inline const char* KindName(int k) {
  static const char* names[] = {"create", "list", "ids", "count", "get-one", "hash"};
  return names[k];
}

// What each kind may answer while the database is up (Parts of the design:
// creates 201, reads 200; a hash query 200 or 404 for a hash, 400 when a
// concurrent tree write left rows it cannot use).
inline const std::set<int>& Designed(int kind) {
  static const std::vector<std::set<int>> allowed = {
      {201}, {200}, {200}, {200}, {200}, {200, 400, 404}};
  return allowed[static_cast<size_t>(kind)];
}

inline std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: load\r\n\r\n";
}

inline std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string CreateBody(int conn, uint64_t n) {
  return R"({"header":{"id":"L)" + std::to_string(conn) + "-" + std::to_string(n) +
         R"(","creation_date_time":"2024-01-02T03:04:05.678Z","schema_id":{"namespace":"load","name":"load","version":{"major":1,"minor":0}},"user_id":"test_id","additional_properties":{"sequence_id":)" +
         std::to_string(n) + R"(}},"body":{"conn":)" + std::to_string(conn) + "}}";
}

// The "id" of a created record as the 201 answer gives it, or "".
inline std::string CreatedId(const std::string& body) {
  constexpr std::string_view prefix = R"({"id":")";
  if (body.size() < prefix.size() + 24 || body.compare(0, prefix.size(), prefix) != 0) return "";
  return body.substr(prefix.size(), 24);
}

struct Tally {
  std::map<int, std::map<int, uint64_t>> by_kind;  // kind -> status -> count
  std::vector<std::string> created;                // ids answered 201
  uint64_t undesigned = 0;
  std::string first_undesigned;

  void Add(int kind, const Reply& r, const std::set<int>& also_allowed = {}) {
    ++by_kind[kind][r.status];
    if (!Designed(kind).contains(r.status) && !also_allowed.contains(r.status)) {
      if (undesigned++ == 0) {
        first_undesigned = std::string(KindName(kind)) + " answered " + std::to_string(r.status) + ": " +
                           r.body.substr(0, 200);
      }
    }
    if (kind == kCreate && r.status == 201) created.push_back(CreatedId(r.body));
  }

  std::string Describe() const {
    std::string s;
    for (const auto& [k, m] : by_kind) {
      s += std::string(KindName(k)) + ":";
      for (const auto& [st, n] : m) s += " " + std::to_string(st) + "x" + std::to_string(n);
      s += "; ";
    }
    return s;
  }
};

// How many stored documents carry each "_id" (24 hex digits).
inline std::map<std::string, int> StoredIds(MongoDirect& db) {
  std::map<std::string, int> out;
  for (const auto& d : db.Find("dataPoints", "{}", R"({"projection":{"_id":1}})")) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, d.get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      ++out[hex];
    }
  }
  return out;
}

}  // namespace pm::testing::load
