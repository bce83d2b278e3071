// The service shell against a real FerretDB: CORS, dispatch (404, trailing
// slash redirects), the request log, the HTTP layer's limits and the two ways
// start-up can end early.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The CORS tests expect "*" back and not this value, so it merely has to be a non-empty Origin.
constexpr std::string_view kOrigin = "http://client.example";

// The harness's name and value list, used here for request headers; Subprocess::Spawn takes the
// same kind of braced pairs for environment variables.
const EnvList kWithOrigin = {{"Origin", std::string(kOrigin)}};

std::string PadLeft(std::string_view s, size_t width) {
  return s.size() >= width ? std::string(s) : std::string(width - s.size(), ' ') + std::string(s);
}

// The mirror of PadLeft: at width 7 "GET" gains four trailing spaces, while "OPTIONS" fills the
// width and gains none.
std::string PadRight(std::string_view s, size_t width) {
  return s.size() >= width ? std::string(s) : std::string(s) + std::string(width - s.size(), ' ');
}

// One uncoloured request log line: end time, status, latency, client, method
// and target (path plus "?query").
std::regex LogLine(int status, std::string_view client, std::string_view method,
                   std::string_view target) {
  // Client and method are padded before they are escaped, so the widths count the characters as
  // logged and not the backslashes. Escaping keeps the "." of an address and the "?" of a query
  // literal. The latency may be any run of non-blanks, since its value differs from run to run.
  // For a GET the target follows six spaces: four of padding and the two fixed ones.
  return std::regex(R"(^.*\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| )" + std::to_string(status) +
                    R"( \| +\S+ \| )" + RegexEscape(PadLeft(client, 15)) + R"( \| )" +
                    RegexEscape(PadRight(method, 7)) + "  " + RegexEscape(target) + "$");
}

// The log checks follow one order: take StdoutMark(), send the request, then call CountLogLines
// with that mark. A mark taken after the request could already lie behind the line it should find.
class ShellTest : public ServiceTest {
 protected:
  // Waits until the server's standard output, from `from` on, holds a line
  // matching `pattern`; gives the number of such lines.
  int CountLogLines(size_t from, const std::regex& pattern, std::string_view needle) {
    // The result of the wait is dropped on purpose: if `needle` never comes, the count below is 0
    // and the caller's comparison reports it. `needle` has to be text of the expected line, or the
    // count may run before that line is written.
    server().WaitForStdout(needle, 5s, from);
    int n = 0;
    for (const auto& line : Lines(server().Stdout().substr(from))) {
      // regex_match needs the whole line to fit, so extra text at its end disqualifies it.
      // Counting on after the first match lets callers that expect 1 also catch a request logged
      // twice.
      if (std::regex_match(line, pattern)) ++n;
    }
    return n;
  }

  // Walks all headers rather than asking for known names, so an unexpected Access-Control field
  // fails as well. Names are lowered first because header names are case-insensitive.
  static void ExpectNoCorsHeaders(const HttpResponse& r) {
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF, which a plain char can hold.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(lower.starts_with("access-control-")) << name << ": " << value;
      EXPECT_NE(lower, "vary") << value;
    }
  }

  // Methods, headers and max-age belong to the preflight answer and must be absent here; the
  // origin and credentials fields are common to both kinds of answer.
  static void ExpectNormalCorsHeaders(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_FALSE(r.Header("Access-Control-Allow-Methods"));
    EXPECT_FALSE(r.Header("Access-Control-Allow-Headers"));
    EXPECT_FALSE(r.Header("Access-Control-Max-Age"));
    EXPECT_FALSE(r.Header("Access-Control-Expose-Headers"));
  }

  // Writes straight to the database, so the tests do not depend on the service's own create route.
  // A failing ASSERT leaves this helper only; the calling test runs on.
  void StoreOnePoint() {
    ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"p1","user_id":"test_id"}})"));
  }
};

// ---------------------------------------------------------------------------
// CORS

TEST_F(ShellTest, PreflightWithOriginIsAnsweredForAnyPathWithoutAHandler) {
  // This point is the witness for the drop: had the OPTIONS on /manage/dropdb reached a handler
  // that drops, the count at the end would no longer be 1.
  StoreOnePoint();
  // Registered paths (for some method), an unregistered path, and the drop:
  // a handler running here would show in the body or in the database.
  for (std::string path : {"/dsu/dataPoints", "/dsu/dataPoints/p1", "/manage/dropdb", "/nothing"}) {
    SCOPED_TRACE(path);
    // Marked anew for each path, so lines logged for the earlier paths are not counted.
    const size_t from = server().StdoutMark();
    auto r = Http("OPTIONS", path,
                  {{"Origin", std::string(kOrigin)},
                   {"Access-Control-Request-Method", "PATCH"},
                   {"Access-Control-Request-Headers", "X-Anything"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
    // The request asked for PATCH and X-Anything, and neither appears in the expected lists: they
    // are fixed and do not echo what was asked.
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "DELETE,PUT,GET,OPTIONS,POST");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type");
    // In seconds: 43200 / 3600 is 12 hours.
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
    EXPECT_FALSE(r.Header("Access-Control-Expose-Headers"));
    EXPECT_FALSE(r.Header("Vary"));
    EXPECT_EQ(CountLogLines(from, LogLine(200, "127.0.0.1", "OPTIONS", path), path), 1)
        << server().Stdout().substr(from);
  }
  EXPECT_EQ(db().Count("dataPoints"), 1);
}

// The same paths answer 200 when an Origin is sent, so the header alone decides whether an OPTIONS
// counts as a preflight.
TEST_F(ShellTest, OptionsWithoutOriginIsNotFound) {
  for (std::string path : {"/dsu/dataPoints", "/nothing"}) {
    SCOPED_TRACE(path);
    auto r = Http("OPTIONS", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    ExpectNoCorsHeaders(r);
  }
  // An empty Origin counts as none.
  auto r = Http("OPTIONS", "/dsu/dataPoints", {{"Origin", ""}});
  EXPECT_EQ(r.status, 404);
  ExpectNoCorsHeaders(r);
}

TEST_F(ShellTest, NormalRequestsCarryCorsHeadersOnlyWithAnOrigin) {
  // The count's own 404 (empty store) and its 200 both get them.
  auto empty = Http("GET", "/dsu/count", kWithOrigin);
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
  ExpectNormalCorsHeaders(empty);

  // Storing between the two requests turns the count's answer from 404 into 200, so both outcomes
  // of one handler are seen with the headers.
  StoreOnePoint();
  auto with = Http("GET", "/dsu/count", kWithOrigin);
  EXPECT_EQ(with.status, 200);
  EXPECT_EQ(with.body, "1");
  EXPECT_EQ(with.Header("Content-Type"), "application/json; charset=utf-8");
  ExpectNormalCorsHeaders(with);

  auto without = Http("GET", "/dsu/count");
  EXPECT_EQ(without.status, 200);
  EXPECT_EQ(without.body, "1");
  ExpectNoCorsHeaders(without);
}

// ---------------------------------------------------------------------------
// Dispatch

struct NotFoundCase {
  std::string method;
  std::string target;
};

// Eleven targets, each sent with and without an Origin, make 22 requests. The CORS headers and the
// single log line show that a request without a route still passes through the chain, unlike the
// redirects tested further down.
TEST_F(ShellTest, UnroutedRequestsAreNotFoundAfterTheChain) {
  StoreOnePoint();
  const std::vector<NotFoundCase> cases = {
      {"PATCH", "/dsu/dataPoints/abc"},  // no 405 for a path of another method
      {"HEAD", "/dsu/count"},
      {"POST", "/dsu/count"},
      {"DELETE", "/manage/dropdb"},
      {"PATCH", "/dsu/count/"},  // no redirect for a method without the route
      {"GET", "/"},
      {"GET", "/DSU/count"},  // no case correction
      {"GET", "/dsu/Count"},
      {"GET", "/dsu"},
      {"GET", "/dsu/dataPoints/a/b"},
      {"GET", "/nothing?x=1"},
  };
  for (const auto& c : cases) {
    for (bool origin : {true, false}) {
      SCOPED_TRACE(c.method + " " + c.target + (origin ? " with Origin" : " without Origin"));
      const size_t from = server().StdoutMark();
      auto r = Http(c.method, c.target, origin ? kWithOrigin : EnvList{});
      EXPECT_EQ(r.status, 404);
      // A HEAD answer carries no body, so there is no text to compare.
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, "404 page not found");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain");
      }
      if (origin) {
        ExpectNormalCorsHeaders(r);
      } else {
        ExpectNoCorsHeaders(r);
      }
      // The target is logged with its query, so "/nothing?x=1" has to appear in full.
      EXPECT_EQ(CountLogLines(from, LogLine(404, "127.0.0.1", c.method, c.target), c.target), 1)
          << server().Stdout().substr(from);
    }
  }
  EXPECT_EQ(db().Count("dataPoints"), 1);  // DELETE /manage/dropdb dropped nothing
}

// `location` is `target` without the slash that ends its path; the query stays as it was. GET is
// answered with 301 and the other methods with 307, which obliges a client to repeat the same
// method and body.
struct RedirectCase {
  std::string method;
  std::string target;
  int status;
  std::string location;
};

TEST_F(ShellTest, TrailingSlashIsRedirectedWithoutChainOrLog) {
  StoreOnePoint();
  const std::vector<RedirectCase> cases = {
      {"GET", "/dsu/count/", 301, "/dsu/count"},
      {"GET", "/dsu/dataPoints/?mark=r2&limit=1", 301, "/dsu/dataPoints?mark=r2&limit=1"},
      {"GET", "/manage/dropdb/?mark=r3", 301, "/manage/dropdb?mark=r3"},
      {"POST", "/dsu/dataPoints/?mark=r4", 307, "/dsu/dataPoints?mark=r4"},
      {"PUT", "/dsu/dataPoints/p1/?mark=r5", 307, "/dsu/dataPoints/p1?mark=r5"},
      {"DELETE", "/dsu/dataPoints/p1/?mark=r6", 307, "/dsu/dataPoints/p1?mark=r6"},
  };
  // Taken once, before the loop, so that whatever any of the redirects might log falls into the
  // text checked at the end.
  const size_t from = server().StdoutMark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = Http(c.method, c.target, kWithOrigin, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
    // An Origin was sent, yet no CORS field may come back: the redirect is answered before the
    // chain that would add them.
    ExpectNoCorsHeaders(r);
  }
  // A request that is logged, after which none of the redirects may show.
  auto after = Http("GET", "/nothing?mark=after");
  EXPECT_EQ(after.status, 404);
  ASSERT_TRUE(server().WaitForStdout("mark=after", 5s, from)) << server().Stdout().substr(from);
  const std::string out = server().Stdout().substr(from);
  EXPECT_EQ(Lines(out).size(), 1u) << out;  // the logged request's line alone
  // The first case has no mark in its query, so its path stands in as the marker.
  for (std::string marker : {"/dsu/count", "mark=r2", "mark=r3", "mark=r4", "mark=r5", "mark=r6", "p1"}) {
    EXPECT_EQ(out.find(marker), std::string::npos) << marker << " in:\n" << out;
  }
  // The handlers did not run: no drop, no create, no replace, no delete.
  auto stored = db().Find("dataPoints");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(ToJson(stored[0].get()).find(R"("id" : "p1")"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Request log

struct ClientCase {
  // `name` also becomes the last part of the requested path; `logged` is the client the log line
  // must show, before padding.
  std::string name;
  EnvList headers;
  std::string logged;
};

TEST_F(ShellTest, RequestLogTakesTheClientFromForwardingHeadersHoldingAnAddress) {
  const std::vector<ClientCase> cases = {
      {"xff-two", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {"xff-padded", {{"X-Forwarded-For", "  198.51.100.9  "}}, "198.51.100.9"},
      {"xff-v6", {{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {"xff-first-wins", {{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-Ip", "198.51.100.2"}},
       "203.0.113.7"},
      {"real-ip", {{"X-Real-Ip", " 198.51.100.2 "}}, "198.51.100.2"},
      {"xff-not-ip", {{"X-Forwarded-For", "evil | GET /forged"}}, "127.0.0.1"},
      {"xff-not-ip-real-ip", {{"X-Forwarded-For", "unknown"}, {"X-Real-Ip", "198.51.100.2"}},
       "198.51.100.2"},
      {"real-ip-not-ip", {{"X-Real-Ip", "localhost"}}, "127.0.0.1"},
      {"none", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No route matches this path, so the answer is a 404 whatever the store holds, and the log
    // line can be told from those of the other cases.
    const std::string target = "/nothing/" + c.name;
    const size_t from = server().StdoutMark();
    EXPECT_EQ(Http("GET", target, c.headers).status, 404);
    EXPECT_EQ(CountLogLines(from, LogLine(404, c.logged, "GET", target), target), 1)
        << server().Stdout().substr(from);
  }
}

// %0A, %0D and %09 are line feed, carriage return and tab. The log has to show them still escaped;
// decoded, they would break the line or shift its columns.
TEST_F(ShellTest, RequestLogKeepsAControlByteInThePathOnOneLine) {
  const size_t from = server().StdoutMark();
  EXPECT_EQ(Http("GET", "/nothing%0Aforged%0D%09line").status, 404);
  EXPECT_EQ(CountLogLines(from, LogLine(404, "127.0.0.1", "GET", "/nothing%0Aforged%0D%09line"),
                          "line"),
            1)
      << server().Stdout().substr(from);
  // The count above sees only lines that fit the pattern; this one also catches a stray piece
  // split off by a decoded line break.
  EXPECT_EQ(Lines(server().Stdout().substr(from)).size(), 1u) << server().Stdout().substr(from);
}

// ---------------------------------------------------------------------------
// HTTP layer

struct RawResponse {
  std::string status_line;
  // The status line and the header lines, without the blank line that ends them.
  std::string head;
  std::string body;
};

// Splits the answers of one connection; `head_only[i]` says that the i-th
// answer is to a HEAD and has no body, whatever its Content-Length says.
std::vector<RawResponse> SplitResponses(std::string raw, const std::vector<bool>& head_only) {
  std::vector<RawResponse> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) {
      // Bytes without a complete head still become an entry, so callers that compare the number of
      // answers notice them.
      out.push_back({"<incomplete>", raw.substr(pos), ""});
      break;
    }
    RawResponse r;
    r.head = raw.substr(pos, end - pos);
    r.status_line = r.head.substr(0, r.head.find("\r\n"));
    pos = end + 4;
    size_t length = 0;
    std::smatch m;
    // The leading \r\n ties the match to the start of a header line, so a longer name that merely
    // ends in "content-length" does not match.
    static const std::regex kLength(R"(\r\ncontent-length: *(\d+))", std::regex::icase);
    if (std::regex_search(r.head, m, kLength)) length = std::stoul(m[1]);
    // out.size() is the index of the answer being split, as it is not stored yet; an index past
    // the end of `head_only` counts as not a HEAD. If a HEAD's answer announced 18 bytes, skipping
    // them would swallow the start of the next status line.
    if (out.size() < head_only.size() && head_only[out.size()]) length = 0;
    // substr stops at the end of `raw`, so a body cut short is returned as far as it came; `pos`
    // then passes the end and the loop stops.
    r.body = raw.substr(pos, length);
    pos += length;
    out.push_back(std::move(r));
  }
  return out;
}

// All four requests go out in one block, before any answer is read. The last asks for the
// connection to be closed, so the exchange can end without using up its 20 s.
TEST_F(ShellTest, RequestsOnOneConnectionAreAnsweredInTurn) {
  StoreOnePoint();
  const std::string raw = RawExchange(
      "GET /dsu/count HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /dsu/count HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /dsu/ids HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      20s);
  auto answers = SplitResponses(raw, {false, true, false, false});
  ASSERT_EQ(answers.size(), 4u) << raw;
  EXPECT_EQ(answers[0].status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answers[0].body, "1");
  EXPECT_EQ(answers[1].status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answers[1].body, "");  // no body after a HEAD, or the next answer would be garbled
  EXPECT_EQ(answers[2].status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answers[2].body,
            R"([{"Header":{"id":"p1","additional_properties":{"sequence_id":0,"delete":0}}}])");
  EXPECT_EQ(answers[3].status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answers[3].body, "404 page not found");
}

struct RefusedCase {
  std::string name;
  std::string bytes;
  int status;
};

TEST_F(ShellTest, RequestsThatCannotBeReadAreRefusedAndTheConnectionClosed) {
  // 16777217 is 16 * 1024 * 1024 + 1, one byte over the limit, and no such body follows: the
  // announced length alone must bring the 413. The large header value is 1100 * 1024 = 1126400
  // bytes.
  const std::vector<RefusedCase> cases = {
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /dsu/count HTTP/9.x\r\nHost: a\r\n\r\n", 400},
      {"not a path", "GET dsu/count HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad escape", "GET /dsu/count%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad header line", "GET /dsu/count HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"bad length", "POST /dsu/dataPoints HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
      {"body over 16 MiB",
       "POST /dsu/dataPoints HTTP/1.1\r\nHost: a\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"headers over the limit",
       "GET /dsu/count HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100 * 1024, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // The same connection would carry a second request if it stayed open.
    const std::string raw =
        RawExchange(c.bytes + "GET /dsu/count HTTP/1.1\r\nHost: a\r\n\r\n", 20s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << raw;
    EXPECT_EQ(SplitResponses(raw, {}).size(), 1u) << raw;
    // The bound lies below the 20 s given to RawExchange, so an exchange that ended by time-out
    // instead of by a close fails here.
    EXPECT_LT(took, 15s) << "the connection stayed open";
  }
  EXPECT_EQ(db().Count("dataPoints"), 0);
  // The server is still there.
  EXPECT_EQ(Http("GET", "/dsu/count").status, 404);
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(ShellTest, UnreachableDatabaseEndsStartUpWithStatusOne) {
  StopService();
  // A loopback port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port makes bind pick a free one, and getsockname then writes that number back into
  // `addr`. The socket never listens and is closed before the server starts, so a connection to
  // the port is refused at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t closed = ntohs(addr.sin_port);
  ::close(fd);

  auto s = PmServer::Start("mongodb://127.0.0.1:" + std::to_string(closed) + "/", {}, false);
  ASSERT_TRUE(s);
  const auto status = s->WaitForExit(15s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << s->Stderr();
  EXPECT_EQ(*status, 1);
  const std::string err = s->Stderr();
  EXPECT_TRUE(err.starts_with("cannot dial mongo")) << err;
  // "cannot dial mongo\n" is 18 characters, so anything longer carries some error text after the
  // fixed words.
  EXPECT_GT(err.size(), std::string_view("cannot dial mongo\n").size()) << "no client error text";
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(Lines(err).size(), 1u) << "one line: " << err;
  // These two are the lines a start with a reachable database prints, as the taken-port test
  // shows; neither may come before the failed dial.
  EXPECT_EQ(err.find("Setup complete."), std::string::npos) << err;
  EXPECT_EQ(err.find("Server running"), std::string::npos) << err;
  EXPECT_EQ(s->Stdout(), "");
}

// Holds TCP port 22132 on every address, as a listening socket of this process.
class PortHolder {
 public:
  bool Take() {
    // SO_REUSEADDR only lets the bind pass the connections of the last server
    // that still wait in TIME_WAIT; a second listener is refused all the same.
    const int one = 1;
    // SOCK_CLOEXEC keeps the server spawned later from inheriting this descriptor and with it a
    // hold on the port.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) {
      // With IPV6_V6ONLY off, one IPv6 socket on the wildcard address takes the port for IPv4 as
      // well.
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(kServicePort);
      a6.sin6_addr = in6addr_any;
      // Binding is not enough: on Linux two sockets that both set SO_REUSEADDR may share a port as
      // long as neither listens. Listening is what makes the server's own attempt fail.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(fd_, 4) == 0)
        return true;
      ::close(fd_);
    }
    // Reached when there is no IPv6 socket to be had, or when its bind or listen failed; the port
    // is then held for IPv4 alone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(kServicePort);
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The program the harness would start as pm-server.
std::string ServerBinary() {
  // A variable that is set but empty counts as unset.
  const char* from_env = std::getenv("PM_SERVER_BINARY");
  return from_env != nullptr && *from_env != '\0' ? from_env : PM_SERVER_PATH;
}

TEST_F(ShellTest, TakenPortEndsTheProcessWithStatusZeroAfterItsLines) {
  // Only the process goes: the shared server's object, and with it this test
  // process's hold on the machine-wide port lock, stays until the next test,
  // so no other test run starts a server while this test keeps the port.
  server().Kill();
  PortHolder holder;
  bool taken = false;
  // The port may stay busy for a moment after the kill, so this tries up to 50 times, 200 ms
  // apart, about 10 s in all. The assignment inside the condition ends the loop without a further
  // sleep once the port is held.
  for (int attempt = 0; attempt < 50 && !(taken = holder.Take()); ++attempt) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(taken) << "cannot bind port 22132 for the test";

  auto s = Subprocess::Spawn({ServerBinary()}, {{"PM_MONGODB_URI", MongoUri()}});
  ASSERT_TRUE(s);
  const auto status = s->WaitForExit(25s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << s->Stderr();
  // Unlike the failed dial, which ends with 1, a port that is already taken ends the process with
  // 0.
  EXPECT_EQ(*status, 0);
  // The comparison is exact: "Server running" is expected even though the port is taken, and any
  // further text about the failure on standard error would fail the test.
  EXPECT_EQ(s->Stderr(), "Setup complete.\nServer running at :22132\n");
}

}  // namespace
}  // namespace pm::testing
