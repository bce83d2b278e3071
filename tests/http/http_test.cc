// The HTTP layer without sockets: routing, redirects, the middleware chain,
// CORS, the request log and panic recovery, driven through Dispatch.
#include <gtest/gtest.h>

#include "output/line_sink.h"
#include "http/cors.h"
#include "http/dispatch.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/request_metrics.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "server/routes.h"

namespace pm::http {
namespace {

// Puts the id between quotes as it is, without escaping, so a test can compare the body with the
// decoded path parameter directly.
void Answer(Context& c) { c.JSON(200, "\"" + std::string(c.Param("id")) + "\""); }

// The service's chain and route shapes, with handlers that echo their id.
struct Fixture {
  // The request log goes to out and the panic reports to err, so a test can check one without the
  // other. Both are declared before the router, and so outlive the stages made from them.
  output::CaptureSink out;
  output::CaptureSink err;
  Router router;
  Fixture() {
    // The order is that of nesting, outermost first. The log stage surrounds recovery and
    // therefore records the 500 that a panic ends in, and it also surrounds CORS and records
    // preflights that stop there. The tests search for a plain status column such as "| 200 |",
    // which the coloured form does not contain.
    router.Use(MakeRequestLogStage(out, false));
    router.Use(MakeRecoveryStage(err));
    router.Use(MakeCorsStage(ServiceCorsConfig()));
    // Methods and patterns come from the service's own table, so a change to a route there shows
    // up in these tests. Just the handlers are replaced.
    for (const server::RouteEntry& route : server::RouteTable()) {
      router.Add(route.method, route.pattern, Answer);
    }
    RouteGroup dsu(router, "/dsu");
    dsu.GET("/panic", [](Context&) -> void { throw std::runtime_error("boom"); });
    // Nothing in this chain stores a value under this key, so MustGet fails here and the request
    // ends as a panic.
    dsu.GET("/nohandle", [](Context& c) { (void)c.MustGet("MGO"); });
  }
  // Takes the same two steps as a server would: MakePlan decides from the raw target, then Execute
  // carries the plan out. The target may hold escapes and a query. The version 11 means HTTP/1.1,
  // and the last argument stands in for the peer's address.
  Response Run(http::verb method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req(method, target, 11);
    // set replaces an earlier field of the same name, so a list with a repeated name sends just
    // its last value.
    for (auto& [k, v] : headers) req.set(k, v);
    const Plan plan = MakePlan(router, req);
    return Execute(router, plan, req, "10.1.2.3");
  }
};

// The marker tells a missing field from one that is present with an empty value. The name is
// compared without regard to case, as Beast's fields do.
std::string HeaderOf(const Response& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

// Fixes how paths match. A ":id" takes exactly one segment that is not empty, while "*path" takes
// the rest, slashes included, without the slash before it. An exact match wins, and otherwise a
// path that would match without its final slash is a redirect. A known path with another method is
// simply not found, HEAD is not served by a GET route, and CONNECT gets no redirect.
TEST(RouterTest, MatchTable) {
  Router r;
  r.Add("GET", "/dsu/count", Answer);
  r.Add("GET", "/dsu/dataPoints", Answer);
  r.Add("GET", "/dsu/dataPoints/:id", Answer);
  r.Add("POST", "/dsu/dataPoints", Answer);
  r.Add("GET", "/dsu/merkle/:id", Answer);
  r.Add("GET", "/dsu/merkle_view", Answer);
  r.Add("GET", "/dsu/log/checkpoint", Answer);
  r.Add("GET", "/dsu/log/tile/*path", Answer);
  using K = RouteMatch::Kind;
  struct Case {
    const char* method;
    const char* path;
    K kind;
    const char* id;  // expected parameter, or null
    bool strip;
    const char* param_name = "id";
  };
  // "/dsu/dataPoints/" does not match ":id" with an empty value but redirects to the list route.
  // "/dsu/log/tile/" has no such neighbour, because "/dsu/log/tile" is not a route, and so it is
  // not found. An empty segment inside the rest, as in "0//000", is refused too.
  const Case cases[] = {
      {"GET", "/dsu/count", K::kFound, nullptr, false},
      {"GET", "/dsu/count/", K::kRedirect, nullptr, true},
      {"POST", "/dsu/dataPoints/", K::kRedirect, nullptr, true},
      {"GET", "/dsu/dataPoints/", K::kRedirect, nullptr, true},
      {"GET", "/dsu/dataPoints/abc", K::kFound, "abc", false},
      {"GET", "/dsu/dataPoints/a b", K::kFound, "a b", false},
      {"GET", "/dsu/dataPoints/abc/", K::kRedirect, nullptr, true},
      {"GET", "/dsu/dataPoints/a/b", K::kNotFound, nullptr, false},
      {"GET", "/dsu/merkle_view", K::kFound, nullptr, false},
      {"GET", "/dsu/merkle/x", K::kFound, "x", false},
      {"PATCH", "/dsu/dataPoints/abc", K::kNotFound, nullptr, false},
      {"HEAD", "/dsu/count", K::kNotFound, nullptr, false},
      {"GET", "/", K::kNotFound, nullptr, false},
      {"GET", "/DSU/count", K::kNotFound, nullptr, false},
      {"GET", "//dsu/count", K::kNotFound, nullptr, false},
      {"GET", "/dsu", K::kNotFound, nullptr, false},
      {"CONNECT", "/dsu/count/", K::kNotFound, nullptr, false},
      {"GET", "/dsu/log/checkpoint", K::kFound, nullptr, false},
      {"GET", "/dsu/log/tile/0/000", K::kFound, "0/000", false, "path"},
      {"GET", "/dsu/log/tile/entries/x001/234.p/7", K::kFound, "entries/x001/234.p/7", false, "path"},
      {"GET", "/dsu/log/tile/x", K::kFound, "x", false, "path"},
      {"GET", "/dsu/log/tile", K::kNotFound, nullptr, false},
      {"GET", "/dsu/log/tile/", K::kNotFound, nullptr, false},
      {"GET", "/dsu/log/tile/0/000/", K::kRedirect, nullptr, true},
      {"GET", "/dsu/log/tile/0//000", K::kNotFound, nullptr, false},
      {"POST", "/dsu/log/tile/0/000", K::kNotFound, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteMatch m = r.Match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    // The flag is compared for redirects alone. For the other kinds the false in the table is just
    // a filler.
    if (c.kind == K::kRedirect) {
      EXPECT_EQ(m.strip_slash, c.strip);
    }
    if (c.id != nullptr) {
      // Stops the test here if the count is wrong, since the next lines index the first parameter.
      ASSERT_EQ(m.params.size(), 1u);
      EXPECT_EQ(m.params[0].first, c.param_name);
      EXPECT_EQ(m.params[0].second, c.id);
    }
  }
}

// The opposite direction: the route ends in a slash and the request does not, so the redirect has
// to add one, which strip_slash being false expresses.
TEST(RouterTest, AddingSlashRedirects) {
  Router r;
  r.Add("GET", "/a/", Answer);
  const RouteMatch m = r.Match("GET", "/a");
  EXPECT_EQ(m.kind, RouteMatch::Kind::kRedirect);
  EXPECT_FALSE(m.strip_slash);
}

// Names are trimmed, methods put in upper case and header names in canonical case, and only then
// are duplicates dropped, with the first place kept. So " get", "POST ", "Get", "delete" become
// GET,POST,DELETE. The age is written in seconds: 12 hours are 43200.
TEST(CorsTest, HeaderSetsAreNormalisedOnce) {
  CorsConfig c;
  c.allow_all_origins = true;
  c.allow_methods = {" get", "POST ", "Get", "delete"};
  c.allow_headers = {"content-TYPE", " x-my-header ", "Content-Type"};
  c.allow_credentials = true;
  c.max_age = std::chrono::hours(12);
  const CorsHeaders h = BuildCorsHeaders(c);
  const HeaderSet normal = {{"Access-Control-Allow-Origin", "*"},
                            {"Access-Control-Allow-Credentials", "true"}};
  EXPECT_EQ(h.normal, normal);
  const HeaderSet preflight = {{"Access-Control-Allow-Origin", "*"},
                               {"Access-Control-Allow-Credentials", "true"},
                               {"Access-Control-Allow-Methods", "GET,POST,DELETE"},
                               {"Access-Control-Allow-Headers", "Content-Type,X-My-Header"},
                               {"Access-Control-Max-Age", "43200"}};
  EXPECT_EQ(h.preflight, preflight);
}

TEST(CorsTest, ServicePolicy) {
  const CorsHeaders h = BuildCorsHeaders(ServiceCorsConfig());
  // The lines below read the sets by position, methods at 2 and headers at 3, so the size must be
  // right before they run.
  ASSERT_EQ(h.preflight.size(), 5u);
  EXPECT_EQ(h.preflight[2].second, "DELETE,PUT,GET,OPTIONS,POST");
  EXPECT_EQ(h.preflight[3].second, "Origin,Content-Length,Content-Type");
}

// An OPTIONS request with an Origin is answered by the CORS stage itself, with 200 and an empty
// body, even where no route exists.
TEST(DispatchTest, PreflightAnswersAnyPathWithoutHandler) {
  for (const char* path : {"/dsu/dataPoints", "/nothing", "/dsu/panic"}) {
    // A fresh fixture for each path keeps the captured logs to one request.
    Fixture f;
    const Response r = f.Run(http::verb::options, path, {{"Origin", "http://example.org"}});
    EXPECT_EQ(r.result_int(), 200u) << path;
    EXPECT_EQ(r.body(), "");
    EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Methods"), "DELETE,PUT,GET,OPTIONS,POST");
    EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type");
    EXPECT_EQ(HeaderOf(r, "Access-Control-Max-Age"), "43200");
    EXPECT_EQ(f.err.Text(), "") << "no handler ran";
    EXPECT_NE(f.out.Text().find("| 200 |"), std::string::npos);
  }
}

// The Origin header is what makes the CORS stage answer. Without it the request goes on through
// the chain and ends as an unmatched one.
TEST(DispatchTest, OptionsWithoutOriginIsNotFound) {
  Fixture f;
  const Response r = f.Run(http::verb::options, "/dsu/dataPoints");
  EXPECT_EQ(r.result_int(), 404u);
  EXPECT_EQ(r.body(), "404 page not found");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain");
}

TEST(DispatchTest, NormalCorsHeadersOnlyWithOrigin) {
  Fixture f;
  Response r = f.Run(http::verb::get, "/dsu/count", {{"Origin", "http://a.example"}});
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Credentials"), "true");
  // The method list belongs to the preflight answer alone. Vary is absent as well, since an
  // allowed origin of "*" does not depend on who asks.
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Methods"), "<absent>");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Expose-Headers"), "<absent>");
  EXPECT_EQ(HeaderOf(r, "Vary"), "<absent>");
  r = f.Run(http::verb::get, "/dsu/count");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "<absent>");
}

// A request that matches no route still passes through the stages, so browsers can read the 404
// across origins and the log has a line for it.
TEST(DispatchTest, UnmatchedRequestsRunTheChainAndGet404) {
  Fixture f;
  const Response r = f.Run(http::verb::patch, "/dsu/dataPoints/abc", {{"Origin", "http://o"}});
  EXPECT_EQ(r.result_int(), 404u);
  EXPECT_EQ(r.body(), "404 page not found");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain");
  EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_NE(f.out.Text().find("| 404 |"), std::string::npos);
  // The method is padded so that the path starts nine characters after it begins, which gives four
  // blanks after PATCH.
  EXPECT_NE(f.out.Text().find("PATCH    /dsu/dataPoints/abc"), std::string::npos);
}

// The metrics stage sees each route by its pattern, made once per route, and
// the final status, after recovery has turned a panic into 500.
TEST(RequestMetricsTest, CountsByPatternAndFinalStatus) {
  metrics::Metrics m("test");
  output::CaptureSink err;
  Router router;
  // Added before recovery and so placed around it: a throwing handler reaches this stage as a
  // finished 500 answer, not as an exception.
  router.UseForEachRoute(MakeRequestMetricsStage(m));
  router.Use(MakeRecoveryStage(err));
  router.Add("GET", "/dsu/dataPoints/:id", Answer);
  router.Add("GET", "/dsu/panic", [](Context&) -> void { throw std::runtime_error("boom"); });
  const auto run = [&](std::string target) {
    Request req(http::verb::get, target, 11);
    return Execute(router, MakePlan(router, req), req, "10.1.2.3").result_int();
  };
  EXPECT_EQ(run("/dsu/dataPoints/a1"), 200u);
  EXPECT_EQ(run("/dsu/dataPoints/b2"), 200u);
  EXPECT_EQ(run("/dsu/panic"), 500u);
  // Unmatched requests share one label set, so paths made up by clients cannot add new series.
  EXPECT_EQ(run("/no/such/path"), 404u);
  EXPECT_EQ(run("/dsu/dataPoints/a1/"), 301u);  // answered before the chain: not counted
  const std::string text = m.Text();
  for (const char* line : {
           R"(pm_http_requests_total{method="GET",route="/dsu/dataPoints/:id",status="200"} 2)",
           R"(pm_http_requests_total{method="GET",route="/dsu/panic",status="500"} 1)",
           R"(pm_http_requests_total{method="any",route="unmatched",status="404"} 1)",
           R"(pm_http_request_duration_seconds_count{method="GET",route="/dsu/dataPoints/:id"} 2)",
       }) {
    // The line end is part of the search, so that a count of 2 is not found inside 20 or 21.
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("status=\"301\""), std::string::npos) << text;
  // The id of a request must not appear in a label, or each data point would make a series of its
  // own.
  EXPECT_EQ(text.find("a1"), std::string::npos) << text;
}

// GET is redirected with 301 and the other methods with 307, which obliges the client to repeat
// the same method and body. The location is cut from the raw target: the query stays, and "a%20b"
// is still escaped.
TEST(DispatchTest, TrailingSlashRedirectsSkipTheChain) {
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* location;
  };
  const Case cases[] = {
      {http::verb::get, "/dsu/count/", 301, "/dsu/count"},
      {http::verb::get, "/dsu/count/?a=1&b", 301, "/dsu/count?a=1&b"},
      {http::verb::post, "/dsu/dataPoints/", 307, "/dsu/dataPoints"},
      {http::verb::get, "/dsu/dataPoints/", 301, "/dsu/dataPoints"},
      {http::verb::put, "/dsu/dataPoints/a%20b/", 307, "/dsu/dataPoints/a%20b"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Response r = f.Run(c.method, c.target, {{"Origin", "http://o"}});
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    EXPECT_EQ(HeaderOf(r, "Location"), c.location);
    // The request did send an Origin, so the missing field shows that the CORS stage was skipped.
    EXPECT_EQ(HeaderOf(r, "Access-Control-Allow-Origin"), "<absent>");
    EXPECT_EQ(f.out.Text(), "") << "no log entry for a redirect";
  }
}

TEST(DispatchTest, RootAndCaseVariantsAreNotFound) {
  Fixture f;
  EXPECT_EQ(f.Run(http::verb::get, "/").result_int(), 404u);
  EXPECT_EQ(f.Run(http::verb::get, "/DSU/count").result_int(), 404u);
}

// "a%2Fb" becomes "a/b", two segments where ":id" takes one, hence 404. An escape that cannot be
// decoded, such as "%zz", is answered with 400 and not matched at all.
TEST(DispatchTest, PathIsDecodedBeforeMatching) {
  Fixture f;
  Response r = f.Run(http::verb::put, "/dsu/dataPoints/a%2Fb");
  EXPECT_EQ(r.result_int(), 404u) << "%2F is a slash after decoding";
  r = f.Run(http::verb::put, "/dsu/dataPoints/x%3Cy%20z");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), "\"x<y z\"");
  r = f.Run(http::verb::get, "/dsu/dataPoints/%zz");
  EXPECT_EQ(r.result_int(), 400u);
}

TEST(DispatchTest, PanicIsRecoveredAs500WithReport) {
  Fixture f;
  const Response r = f.Run(http::verb::get, "/dsu/panic", {{"Authorization", "Bearer secret"}});
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_EQ(r.body(), "");
  const std::string report = f.err.Text();
  // rfind from position 0 finds the text only at the very start, so this is a prefix check.
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u);
  EXPECT_NE(report.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\nGET /dsu/panic HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(report.find("\nboom\n"), std::string::npos);
  EXPECT_EQ(report.find("secret"), std::string::npos) << "credentials are masked";
  EXPECT_NE(report.find("Authorization: *"), std::string::npos);
  // The colour reset and the line end are five characters together: escape, "[", "0", "m" and the
  // newline.
  EXPECT_EQ(report.substr(report.size() - 5), "\x1b[0m\n");
  EXPECT_NE(f.out.Text().find("| 500 |"), std::string::npos);
}

// MustGet reports a missing value by throwing, so the handler needs no check of its own. Recovery
// turns that into a 500 and the report names the key.
TEST(DispatchTest, MissingHandleIsAPanic) {
  Fixture f;
  const Response r = f.Run(http::verb::get, "/dsu/nohandle");
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_NE(f.err.Text().find("MGO"), std::string::npos);
}

TEST(RequestLogTest, DurationForms) {
  using std::chrono::nanoseconds;
  // The unit follows the size, and trailing zeros of the fraction are dropped. 62500000000 ns are
  // 62.5 seconds and print as 1m2.5s, 3723 seconds are 3600 + 120 + 3 and print as 1h2m3s. Zero is
  // given in seconds.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1205810, "1.20581ms"},
      {100000000, "100ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {62500000000, "1m2.5s"},
      {3723000000000, "1h2m3s"},
  };
  for (auto [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text);
}

TEST(RequestLogTest, LineFormatPlainAndColoured) {
  std::vector<std::string> errors = {"first", "second\nline"};
  LogEntry e;
  e.end = 0;
  e.status = 404;
  e.latency = std::chrono::nanoseconds(1500);
  e.client = "127.0.0.1";
  e.method = "GET";
  e.path = "/dsu/a\nb";
  e.raw_query = "x=1";
  e.errors = &errors;
  // The entry's time is printed in local time, so the zone must be fixed before the epoch can be
  // compared as text.
  setenv("TZ", "UTC", 1);
  tzset();
  // Line breaks in the path and in error texts are written as %0A, so text from a request cannot
  // start a log line of its own. The errors follow on numbered lines.
  EXPECT_EQ(FormatLogEntry(e, false),
            "[PM] 1970/01/01 - 00:00:00 | 404 |         1.5µs |       127.0.0.1 | GET      "
            "/dsu/a%0Ab?x=1\nError #01: first\nError #02: second%0Aline\n");
  // With no error list there are no error lines, and an empty query leaves out the question mark.
  e.errors = nullptr;
  e.raw_query = "";
  e.path = "/p";
  e.status = 200;
  e.method = "OPTIONS";
  EXPECT_EQ(FormatLogEntry(e, true),
            "[PM] 1970/01/01 - 00:00:00 |\x1b[97;42m 200 \x1b[0m|         1.5µs |       127.0.0.1 "
            "|\x1b[90;47m OPTIONS \x1b[0m /p\n");
}

// Three columns are a minimum, not a limit: 7 is padded to "  7", while 1000 is printed whole and
// widens the column.
TEST(RequestLogTest, StatusIsRightAlignedInThreeColumnsWhateverItsWidth) {
  LogEntry e;
  e.client = "c";
  e.method = "GET";
  e.path = "/";
  const std::pair<int, const char*> cases[] = {
      {0, "|   0 |"}, {7, "|   7 |"}, {42, "|  42 |"}, {404, "| 404 |"},
      {999, "| 999 |"}, {1000, "| 1000 |"}, {-1, "|  -1 |"},
  };
  for (const auto& [status, column] : cases) {
    e.status = status;
    EXPECT_NE(FormatLogEntry(e, false).find(column), std::string::npos) << status;
  }
}

// The first entry of the forwarding list wins, then the single-address header, then the peer's own
// address. Blanks are trimmed, and a value that is not an IP address is passed over, so
// "not-an-ip" ends at 10.9.9.9.
TEST(RequestLogTest, ClientAddressPrefersForwardingHeaders) {
  struct Case {
    const char* xff;
    const char* real;
    const char* expected;
  };
  const Case cases[] = {
      {"203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
      {"  2001:db8::1 ,x", "", "2001:db8::1"},
      {"", " 198.51.100.2 ", "198.51.100.2"},
      {"not-an-ip", "", "10.9.9.9"},
      {"", "", "10.9.9.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.xff, c.real, "10.9.9.9"), c.expected);
}

// An absent key gives nullopt and a present one without a value gives an empty string, with or
// without "=". Both "%20" and "+" decode to a blank. A pair with a broken escape is dropped, and a
// semicolon does not separate pairs, so "e;f=1" gives no value for e.
TEST(QueryTest, FirstValueCountsAndEmptyIsPresent) {
  Request req(http::verb::get, "/x", 11);
  Context c(req, "/x", "a=1&a=2&b=&c&d=x%20y+z&bad=%zz&e;f=1", "");
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.Query("b"), "");
  EXPECT_EQ(c.Query("c"), "");
  EXPECT_EQ(c.Query("d"), "x y z");
  EXPECT_EQ(c.Query("bad"), std::nullopt);
  EXPECT_EQ(c.Query("e"), std::nullopt);
  EXPECT_EQ(c.Query("zz"), std::nullopt);
}

}  // namespace
}  // namespace pm::http
