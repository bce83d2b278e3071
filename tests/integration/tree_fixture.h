// The tree tests' fixture: a pm-server and FerretDB, and the expected rows and
// hashes from a small builder over OpenSSL, not from the service's code.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <openssl/evp.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace pm::testing {

using namespace std::chrono_literals;

inline std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string Hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

inline std::string SpacedHex(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s.push_back(' ');
    s += Hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }
  return s;
}

inline std::string Base64(std::string_view bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    s.push_back(k[v >> 18]);
    s.push_back(k[(v >> 12) & 63]);
    s.push_back(i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=');
    s.push_back(i + 2 < bytes.size() ? k[v & 63] : '=');
  }
  return s;
}

// The leaf hash of a plain id (one that needs no JSON escaping).
inline std::string Leaf(std::string_view id, int64_t seq) {
  return Sha256(std::string(R"({"header":{"id":")") + std::string(id) +
                R"(","additional_properties":{"sequence_id":)" + std::to_string(seq) + "}}}");
}

// A stored row as the collection holds it; a byte field absent from the
// document is nullopt.
struct Row {
  std::string user;
  std::optional<std::string> node, parent, left, right;
  friend bool operator==(const Row&, const Row&) = default;
  friend void PrintTo(const Row& r, std::ostream* os) {
    const auto field = [&](const char* key, const std::optional<std::string>& b) {
      *os << " " << key << "=";
      *os << (b ? Hex(b->substr(0, 4)) + "/" + std::to_string(b->size()) : "none");
    };
    *os << "{" << r.user;
    field("node", r.node);
    field("parent", r.parent);
    field("left", r.left);
    field("right", r.right);
    *os << "}";
  }
};

// The rows a tree over these leaf hashes is stored as: leaf rows, then each
// level above, left to right, the root last. A level's odd last node gets a
// single-child parent; one leaf gets a single-child root.
inline std::vector<Row> ExpectedRows(const std::vector<std::string>& leaves) {
  std::vector<Row> rows;
  std::vector<std::string> level = leaves;
  std::vector<std::vector<std::string>> levels{level};
  do {
    std::vector<std::string> up;
    for (size_t i = 0; i < level.size(); i += 2) {
      up.push_back(i + 1 < level.size() ? Sha256(level[i] + level[i + 1]) : Sha256(level[i]));
    }
    levels.push_back(up);
    level = up;
  } while (level.size() > 1);
  for (size_t l = 0; l < levels.size(); ++l) {
    for (size_t i = 0; i < levels[l].size(); ++i) {
      Row r{"test_id", levels[l][i], std::string(), std::nullopt, std::nullopt};
      if (l + 1 < levels.size()) r.parent = levels[l + 1][i / 2];
      if (l > 0) {
        r.left = levels[l - 1][2 * i];
        if (2 * i + 1 < levels[l - 1].size()) r.right = levels[l - 1][2 * i + 1];
      }
      rows.push_back(r);
    }
  }
  return rows;
}

inline std::vector<std::string> Leaves(int n, int first_seq = 1) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(Leaf("a" + std::to_string(i), first_seq + i - 1));
  return out;
}

class TreeTest : public ServiceTest {
 protected:
  // Creates a data point created `second` seconds after 05:06:00.
  static void Post(std::string_view json_id, int64_t seq, int second) {
    char when[32];
    second += 6 * 60;
    std::snprintf(when, sizeof when, "2021-03-04T%02d:%02d:%02dZ", 5 + second / 3600,
                  second / 60 % 60, second % 60);
    const std::string body = std::string(R"({"header":{"id":")") + std::string(json_id) +
                             R"(","creation_date_time":")" + when +
                             R"(","additional_properties":{"sequence_id":)" +
                             std::to_string(seq) + "}}}";
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << body;
  }

  // a1..an with sequence numbers 1..n, oldest first.
  static void PostPoints(int n) {
    for (int i = 1; i <= n; ++i) Post("a" + std::to_string(i), i, i);
  }

  struct Answer {
    HttpResponse r;
    std::string out;  // what the server wrote to standard output meanwhile
  };

  // One request, and the server's standard output up to its request log line,
  // which ends with the decoded path (`logged`, when it differs from target).
  static Answer Get(const std::string& target, std::string logged = "") {
    if (logged.empty()) logged = target;
    const size_t from = server().StdoutMark();
    Answer a{Http("GET", target), ""};
    EXPECT_TRUE(server().WaitForStdout(" " + logged + "\n", 10s, from)) << target;
    a.out = server().Stdout().substr(from);
    return a;
  }

  static std::vector<Row> Rows(std::string_view filter = "{}", std::string_view opts = "{}") {
    std::vector<Row> rows;
    for (const auto& doc : db().Find("trees", filter, opts)) {
      Row r;
      bson_iter_t it;
      EXPECT_TRUE(bson_iter_init(&it, doc.get()));
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        if (key == "user_id" && BSON_ITER_HOLDS_UTF8(&it)) r.user = bson_iter_utf8(&it, nullptr);
        if (!BSON_ITER_HOLDS_BINARY(&it)) continue;
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY) << key;
        std::string bytes(reinterpret_cast<const char*>(data), len);
        if (key == "node") r.node = bytes;
        if (key == "parent") r.parent = bytes;
        if (key == "left") r.left = bytes;
        if (key == "right") r.right = bytes;
      }
      rows.push_back(r);
    }
    return rows;
  }

  // The _id of every stored row, to tell rows kept from rows written again.
  static std::vector<std::string> RowIds() {
    std::vector<std::string> ids;
    for (const auto& doc : db().Find("trees")) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        ids.push_back(hex);
      } else {
        ids.push_back("?");
      }
    }
    return ids;
  }

  static std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
};


// The root over a1 and a2 (PostPoints(2)).
inline const std::string kRoot2 =
    "c2982d47614af00b1ca4a6963377b5f1effe653970e906de42a30618c075e004";

}  // namespace pm::testing
