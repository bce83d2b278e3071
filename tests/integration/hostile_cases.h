// The tables of hostile requests that concern the HTTP layer (sizes,
// framing, smuggling and Host), and what hostile_test.cc and its tables
// share: a row (Case) and the helpers that write requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::testing::hostile {

inline constexpr size_t kMiB = 1024 * 1024;
// How many documents every row starts from (hostile_test.cc seeds them).
inline constexpr int kSeedCount = 4;

inline std::string Request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::string_view extra_headers = {}, bool close = true) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (close) r.append("Connection: close\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  r.append(extra_headers).append("\r\n").append(body);
  return r;
}

inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

struct Case {
  std::string name;
  std::string bytes;           // what the client sends, all at once
  std::vector<int> statuses = {};  // the answers, in order; empty: no answer at all
  std::optional<std::string> body = std::nullopt;  // the first answer's exact body
  // Exactly this many new documents in "dataPoints" (0 or 1), none changed
  // or removed; with 1, the new document's canonical JSON must contain each
  // of these texts.
  int created = 0;
  std::vector<std::string> new_doc_has = {};
  std::optional<int> total_count = std::nullopt;  // the first answer's X-Total-Count
  std::chrono::milliseconds wait = std::chrono::seconds(10);
};

// A body in chunked form: what a proxy that frames by Transfer-Encoding
// passes on as one request's body.
std::string Chunked(std::string_view data);

std::vector<Case> SizeCases();
std::vector<Case> FramingCases();
std::vector<Case> SmugglingCases();

}  // namespace pm::testing::hostile
