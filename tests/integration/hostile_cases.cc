#include "hostile_cases.h"

#include <cstdio>

namespace pm::testing::hostile {

using namespace std::chrono_literals;

std::vector<Case> SizeCases() {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  std::string repeated = Repeat("schema_name=s1&", 1) + Repeat("schema_name=s2&", 3000);
  // Host and Connection, then these: the hundred fields a header may have,
  // and far more.
  std::string most_headers;
  for (int i = 0; i < 98; ++i) most_headers += "X-H" + std::to_string(i) + ": v\r\n";
  std::string many_headers;
  for (int i = 0; i < 5000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  std::string over = Request("POST", "/dsu/dataPoints", std::string(16 * kMiB + 1, ' '));
  return {
      {"header of 2 MiB", Request("GET", "/dsu/count", {}, "X-Big: " + std::string(2 * kMiB, 'x') + "\r\n"),
       {431}},
      // A field is held in at most 64 KiB; a longer one is refused whole.
      {"header value of 512 KiB", Request("GET", "/dsu/count", {}, "X-Big: " + std::string(512 * 1024, 'x') + "\r\n"),
       {431}},
      {"header value of 65534 bytes", Request("GET", "/dsu/count", {}, "X-Big: " + std::string(65534, 'x') + "\r\n"),
       {431}},
      {"header value of 60 KiB", Request("GET", "/dsu/count", {}, "X-Big: " + std::string(60 * 1024, 'x') + "\r\n"),
       {200}, std::to_string(kSeedCount)},
      {"100 headers", Request("GET", "/dsu/count", {}, most_headers), {200}, std::to_string(kSeedCount)},
      {"5000 headers", Request("GET", "/dsu/count", {}, many_headers), {431}},
      {"path of 100 KB", Request("GET", "/dsu/dataPoints/" + std::string(100000, 'a')), {404}, ""},
      // The redirect repeats the query in Location, a header of its own.
      {"redirect with a 70 KB query", Request("GET", "/dsu/count/?q=" + std::string(70000, 'q')), {414}, ""},
      {"redirect with a 60 KB query", Request("GET", "/dsu/count/?q=" + std::string(60000, 'q')), {301}, ""},
      {"header name of 70 KB", Request("GET", "/dsu/count", {}, std::string(70000, 'N') + ": v\r\n"), {431}},
      {"path of 2 MiB", Request("GET", "/dsu/dataPoints/" + std::string(2 * kMiB, 'a')), {431}},
      {"5000 query parameters", Request("GET", "/dsu/dataPoints?" + many + "schema_name=s1"), {200}, {}, 0, {}, 2},
      {"3001 repeats, the first counts", Request("GET", "/dsu/ids?" + repeated), {200}, {}, 0, {}, 2},
      {"body over 16 MiB", over, {413}},
      {"chunked body over 16 MiB",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Repeat("100000\r\n" + std::string(0x100000, ' ') + "\r\n", 17) + "0\r\n\r\n",
       {413}},
      // A body that is nearly as large as allowed is read and bound.
      {"body of 15 MiB", Request("POST", "/dsu/dataPoints", R"({"body":")" + std::string(15 * kMiB, 'z') + R"("})"),
       {201}, {}, 1, {"zzzz"}, {}, 60s},
  };
}

std::vector<Case> FramingCases() {
  const std::string doc = R"({"header":{"id":"lie"}})";
  return {
      // Content-Length shorter than the body: the cut body does not bind, and
      // the rest is not a request.
      {"length shorter than body",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n" + doc, {400, 400}, ""},
      // Content-Length longer than the body: the service waits for the rest and
      // answers nothing; nothing is stored.
      {"length longer than body",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + doc, {}, {}, 0, {}, {}, 1500ms},
      {"Content-Length and Transfer-Encoding",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
       "17\r\n" + doc + "\r\n0\r\n\r\n",
       {400}, ""},
      {"Transfer-Encoding then Content-Length",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
       "17\r\n" + doc + "\r\n0\r\n\r\n",
       {400}, ""},
      {"two different Content-Lengths",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 23\r\n\r\n" + doc, {400}, ""},
      {"negative Content-Length", "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n{}", {400}, ""},
      {"bad chunk size", "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       {400}, ""},
      {"valid chunked body",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "17\r\n" + doc + "\r\n0\r\n\r\n",
       {201}, {}, 1, {R"("id" : "lie")"}},
      {"garbage request line", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), {400}, ""},
      {"unknown method", Request("BREW", "/dsu/count"), {404}, "404 page not found"},
      {"no target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", {400}, ""},
      {"header without colon", "GET /dsu/count HTTP/1.1\r\nHost x\r\n\r\n", {400}, ""},
  };
}

std::string Chunked(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n0\r\n\r\n";
}

// Request smuggling: a Transfer-Encoding whose last coding is not chunked
// leaves the body's end to guesswork, so such a request is refused and
// nothing after it on the connection is read. Every hidden request here
// would drop the database.
std::vector<Case> SmugglingCases() {
  const std::string hidden = "GET /manage/dropdb HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\n";
  std::vector<Case> cases = {
      // The attack as found: framed by Content-Length, the rest of the
      // chunked body was read as a request of its own.
      {"identity coding with a length",
       post + "Transfer-Encoding: identity\r\nContent-Length: 4\r\n\r\n" + Chunked(hidden), {400}, ""},
      {"identity coding without a length", post + "Transfer-Encoding: identity\r\n\r\n" + hidden, {400}, ""},
      {"identity in a second field",
       post + "Transfer-Encoding: identity\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" +
           Chunked(hidden),
       {400}, ""},
      {"chunked then identity in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + Chunked(hidden), {400}, ""},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + hidden, {400}, ""},
      {"empty coding", post + "Transfer-Encoding: \r\nContent-Length: 4\r\n\r\n" + Chunked(hidden), {400}, ""},
      // Any other coding under a final chunked can be framed but not decoded.
      {"gzip under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + Chunked("{}") + hidden, {501}, ""},
      // Positive control: the name and the coding in any case.
      {"chunked in capitals",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTRANSFER-ENCODING: Chunked\r\n\r\n" +
           Chunked(R"({"header":{"id":"caps"}})"),
       {201}, {}, 1, {R"("id" : "caps")"}},
      // HTTP/1.0 has no transfer codings: the request is served, and the
      // connection closed after it whatever it asked for.
      {"chunked in HTTP/1.0",
       "POST /dsu/dataPoints HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(R"({"header":{"id":"old"}})") + hidden,
       {201}, {}, 1, {R"("id" : "old")"}},
      // Host: required once in HTTP/1.1, optional in HTTP/1.0.
      {"HTTP/1.1 without Host", "GET /manage/dropdb HTTP/1.1\r\n\r\n", {400}, ""},
      {"two Host fields", "GET /manage/dropdb HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, ""},
      {"HTTP/1.0 without Host", "GET /dsu/count HTTP/1.0\r\n\r\n", {200}, std::to_string(kSeedCount)},
      {"Host that is no host", "GET /manage/dropdb HTTP/1.1\r\nHost: x y\r\n\r\n", {400}, ""},
      // A field folded onto a continuation line (obs-fold): unfolded, the
      // body is framed as chunked or by a length, and a proxy that reads
      // the fold otherwise sees other requests.
      {"folded Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + Chunked(hidden),
       {400}, ""},
      {"folded Content-Length", post + "Content-Length:\r\n 4\r\n\r\n" + Chunked(hidden), {400}, ""},
      {"folded other field", "GET /manage/dropdb HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", {400}, ""},
  };
  for (std::string coding : {"xchunked", "chunked, identity", "\"chunked\"", "chunked;x=1", "gzip"}) {
    cases.push_back({"coding " + coding,
                     post + "Transfer-Encoding: " + coding + "\r\nContent-Length: 4\r\n\r\n" + Chunked(hidden),
                     {400}, ""});
  }
  return cases;
}

}  // namespace pm::testing::hostile
