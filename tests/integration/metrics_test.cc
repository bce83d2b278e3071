// The metrics listener of a running service: the counts after a known set of
// requests, the health and readiness endpoints (readiness with the database
// stopped and started again), and the address setting PM_METRICS_ADDR. The
// series an operator alerts on are in metrics_alerts_test.cc.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics_scrape.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

class MetricsTest : public ServiceTest {};

TEST_F(MetricsTest, KnownRequestsGiveKnownCounts) {
  // The change log's own calls (per-id locks, intents, and its integrator's
  // pass every second) count as database calls too, and the passes would
  // make these figures depend on timing: the data store's calls alone here.
  StopService();
  auto server = PmServer::Start(MongoUri(), {{"PM_CHANGE_LOG", "off"}});
  ASSERT_NE(server, nullptr);
  const std::string before = ScrapeMetrics();
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"a1"}})").status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"a2"}})").status, 201);
  // A replace that matches nothing: the store's answer (500), not a failed call.
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/gone", {}, R"({"header":{"id":"gone"}})").status, 500);
  ASSERT_EQ(Http("GET", "/dsu/dataPoints/a1").status, 200);
  ASSERT_EQ(Http("GET", "/dsu/dataPoints/zz-missing").status, 404);
  ASSERT_EQ(Http("GET", "/nowhere/one").status, 404);
  ASSERT_EQ(Http("GET", "/nowhere/two").status, 404);
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);  // two leaves and a root: three rows
  const std::string after = ScrapeMetrics();

  struct Expected {
    std::string series;
    double added;
  };
  const Expected counts[] = {
      {R"(pm_http_requests_total{method="POST",route="/dsu/dataPoints",status="201"})", 2},
      {R"(pm_http_requests_total{method="PUT",route="/dsu/dataPoints/:id",status="500"})", 1},
      {R"(pm_http_requests_total{method="GET",route="/dsu/dataPoints/:id",status="200"})", 1},
      {R"(pm_http_requests_total{method="GET",route="/dsu/dataPoints/:id",status="404"})", 1},
      {R"(pm_http_requests_total{method="any",route="unmatched",status="404"})", 2},
      {R"(pm_http_requests_total{method="GET",route="/dsu/merkle",status="200"})", 1},
      {R"(pm_http_request_duration_seconds_count{method="POST",route="/dsu/dataPoints"})", 2},
      {R"(pm_http_request_duration_seconds_count{method="GET",route="/dsu/dataPoints/:id"})", 2},
      {R"(pm_http_request_duration_seconds_count{method="GET",route="/dsu/count"})", 0},
      {R"(pm_db_calls_total{operation="insert"})", 2},
      {R"(pm_db_calls_total{operation="replace"})", 1},
      {R"(pm_db_errors_total{kind="not_found",operation="replace"})", 0},
      {R"(pm_db_calls_total{operation="bulk_write"})", 1},
      {R"(pm_tree_builds_total{result="ok"})", 1},
      {R"(pm_tree_builds_total{result="failed"})", 0},
      {"pm_tree_build_duration_seconds_count", 1},
      {"pm_tree_rows_written_total", 3},
  };
  for (const Expected& e : counts) {
    // A series appears with its first event: absent counts as zero.
    const double was = std::max(0.0, MetricSample(before, e.series));
    EXPECT_EQ(std::max(0.0, MetricSample(after, e.series)), was + e.added)
        << e.series << "\n" << after;
  }
  // Every client was given back to the pool before its answer went out.
  EXPECT_EQ(MetricSample(after, "pm_db_pool_clients_in_use"), 0) << after;
  EXPECT_EQ(MetricSample(after, "pm_db_pool_max_clients"), 100) << after;
  EXPECT_EQ(MetricSample(after, R"(pm_build_info{version="0.1.0"})"), 1) << after;
  // Labels carry route patterns only, never a path that was asked for.
  EXPECT_EQ(after.find("nowhere"), std::string::npos);
  EXPECT_EQ(after.find("zz-missing"), std::string::npos);
  EXPECT_EQ(after.find("a1"), std::string::npos);
  // No call failed: every operation's and kind's count is there, at zero.
  const std::vector<std::string> errors = SamplesOf(after, "pm_db_errors_total");
  EXPECT_EQ(errors.size(), 10u * 6u) << after;
  for (const std::string& sample : errors) EXPECT_TRUE(sample.ends_with("} 0")) << sample;
}

TEST_F(MetricsTest, FailedDatabaseCallsAreCountedByKind) {
  // A server of its own that gives up selecting a server after 1.5 s, so a
  // request with the database down answers soon; without the change log,
  // whose integrator would hold a pooled client of its own while it waits
  // for the database.
  StopService();
  auto pm = PmServer::Start(MongoUri() + "?serverSelectionTimeoutMS=1500",
                            {{"PM_CHANGE_LOG", "off"}});
  ASSERT_TRUE(pm);
  const std::string series = R"(pm_db_errors_total{kind="unavailable",operation="count"})";
  EXPECT_EQ(MetricSample(ScrapeMetrics(), series), 0);
  ferretdb().Stop();
  EXPECT_EQ(Http("GET", "/dsu/count").status, 500);
  EXPECT_EQ(Http("GET", "/dsu/count").status, 500);
  const std::string text = ScrapeMetrics();
  EXPECT_EQ(MetricSample(text, series), 2) << text;
  const std::string failed_counts =
      R"(pm_http_requests_total{method="GET",route="/dsu/count",status="500"})";
  EXPECT_EQ(MetricSample(text, failed_counts), 2);
  EXPECT_EQ(MetricSample(text, "pm_db_pool_clients_in_use"), 0);
}

TEST_F(MetricsTest, RefusalsOfTheTransportAreCountedByStatus) {
  const std::string before = ScrapeMetrics();
  // A body beyond the 16 MiB limit, refused on its header.
  const std::string too_large = RawExchange(
      "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n", 5s);
  ASSERT_TRUE(too_large.starts_with("HTTP/1.1 413 ")) << too_large;
  // A header beyond 1 MiB.
  const std::string long_header = RawExchange(
      "GET /dsu/count HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2 << 20, 'a') + "\r\n\r\n",
      5s);
  ASSERT_TRUE(long_header.starts_with("HTTP/1.1 431 ")) << long_header.substr(0, 200);
  const std::string after = ScrapeMetrics();
  for (const char* status : {"413", "431"}) {
    const std::string series = std::string(R"(pm_http_refusals_total{status=")") + status + "\"}";
    // Shown before the first refusal, so that an alert on its rate can fire.
    EXPECT_GE(MetricSample(before, series), 0) << series << "\n" << before;
    EXPECT_EQ(MetricSample(after, series), MetricSample(before, series) + 1)
        << series << "\n" << after;
  }
  for (const char* status : {"400", "503"}) {
    const std::string series = std::string(R"(pm_http_refusals_total{status=")") + status + "\"}";
    EXPECT_EQ(MetricSample(after, series), MetricSample(before, series)) << series << after;
    EXPECT_GE(MetricSample(after, series), 0) << series << "\n" << after;
  }
  // Neither reached the chain.
  const std::string creates =
      R"(pm_http_request_duration_seconds_count{method="POST",route="/dsu/dataPoints"})";
  EXPECT_EQ(MetricSample(after, creates), MetricSample(before, creates));
}

TEST_F(MetricsTest, OpenConnectionsFollowTheClients) {
  ASSERT_EQ(WaitForSample("pm_http_open_connections", 0), 0);
  {
    IdleConnection one, two, three;
    ASSERT_TRUE(one.connected() && two.connected() && three.connected());
    EXPECT_EQ(WaitForSample("pm_http_open_connections", 3), 3);
  }
  EXPECT_EQ(WaitForSample("pm_http_open_connections", 0), 0);
}

// The metrics port has places of its own, out of the one descriptor reserve:
// silent connections to it take neither the database's descriptors nor the
// places of probes, which take the longest-idle one's.
TEST_F(MetricsTest, SilentMetricsConnectionsKeepOutNeitherProbesNorTheDatabase) {
  StopService();
  auto server = PmServer::Start(MongoUri(), {}, true, 256);
  ASSERT_NE(server, nullptr);
  std::vector<std::unique_ptr<IdleConnection>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(std::make_unique<IdleConnection>(kMetricsPort));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Http("GET", "/healthz", {}, {}, kMetricsPort).status, 200);
  EXPECT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"fd"}})").status, 201);
  EXPECT_EQ(Http("GET", "/readyz", {}, {}, kMetricsPort).status, 200);
  EXPECT_EQ(Http("GET", "/dsu/count").body, "1");
}

TEST_F(MetricsTest, MetricsAndHealthAreNotOnThePublicPort) {
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    const HttpResponse r = Http("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
}

TEST_F(MetricsTest, ScrapeHasThePrometheusContentType) {
  const HttpResponse r = Http("GET", "/metrics", {}, {}, kMetricsPort);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("# TYPE pm_http_requests_total counter\n"), std::string::npos) << r.body;
}

TEST_F(MetricsTest, ReadinessFollowsTheDatabase) {
  const HttpResponse healthy = Http("GET", "/healthz", {}, {}, kMetricsPort);
  EXPECT_EQ(healthy.status, 200) << healthy.error;
  EXPECT_EQ(healthy.body, "ok\n");
  const HttpResponse ready = Http("GET", "/readyz", {}, {}, kMetricsPort);
  EXPECT_EQ(ready.status, 200) << ready.error;
  EXPECT_EQ(ready.body, "ok\n");

  ferretdb().Stop();
  const HttpResponse down = Http("GET", "/readyz", {}, {}, kMetricsPort);
  EXPECT_EQ(down.status, 503) << down.error;
  EXPECT_EQ(down.body, "database unavailable\n");
  // The process itself still serves.
  EXPECT_EQ(Http("GET", "/healthz", {}, {}, kMetricsPort).status, 200);

  ASSERT_TRUE(ferretdb().StartAgain());
  // Each check dials anew, so the first one after the start sees the server.
  const HttpResponse back = Http("GET", "/readyz", {}, {}, kMetricsPort);
  EXPECT_EQ(back.status, 200) << back.error;
}

TEST_F(MetricsTest, HangingDatabaseIsNotReady) {
  ASSERT_EQ(Http("GET", "/readyz", {}, {}, kMetricsPort).status, 200);
  ASSERT_EQ(::kill(ferretdb().Pid(), SIGSTOP), 0);
  if (!WaitUntilStopped(ferretdb().Pid(), 10s)) {
    ::kill(ferretdb().Pid(), SIGCONT);
    FAIL() << "FerretDB did not stop";
  }
  // Several probes at once: each is answered, none waits for the pool's
  // 60 s time-outs.
  std::vector<HttpResponse> answers(3);
  std::vector<std::thread> probes;
  for (HttpResponse& answer : answers) {
    probes.emplace_back([&answer] { answer = Http("GET", "/readyz", {}, {}, kMetricsPort); });
  }
  for (std::thread& probe : probes) probe.join();
  const HttpResponse healthy = Http("GET", "/healthz", {}, {}, kMetricsPort);
  ASSERT_EQ(::kill(ferretdb().Pid(), SIGCONT), 0);
  for (const HttpResponse& answer : answers) {
    EXPECT_EQ(answer.status, 503) << answer.error;
    EXPECT_EQ(answer.body, "database unavailable\n");
  }
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(Http("GET", "/readyz", {}, {}, kMetricsPort).status, 200);
}

TEST_F(MetricsTest, BadAddressesStopTheStartWithOneLine) {
  StopService();
  const char* bad[] = {
      "localhost:22133", "127.0.0.1",      "127.0.0.1:",     "127.0.0.1:0",
      "127.0.0.1:65536", "127.0.0.1:22132", "::1:22133",     "[127.0.0.1]:22133",
      "[::1]",           "127.0.0.1:80x",   "300.0.0.1:22133",
  };
  for (const char* value : bad) {
    auto s = PmServer::Start(MongoUri(), {{"PM_METRICS_ADDR", value}}, false);
    ASSERT_TRUE(s);
    const auto status = s->WaitForExit(15s);
    ASSERT_TRUE(status.has_value()) << value << " still running; stderr:\n" << s->Stderr();
    EXPECT_EQ(*status, 1) << value;
    const std::string err = s->Stderr();
    EXPECT_TRUE(err.starts_with("cannot use PM_METRICS_ADDR " + std::string(value) + ": "))
        << value << ": " << err;
    EXPECT_EQ(Lines(err).size(), 1u) << value << ": " << err;
  }
}

TEST_F(MetricsTest, EmptyAddressTurnsTheListenerOff) {
  StopService();
  auto s = PmServer::Start(MongoUri(), {{"PM_METRICS_ADDR", ""}});
  ASSERT_TRUE(s);
  EXPECT_EQ(Http("GET", "/dsu/count").status, 404);  // the public port serves
  EXPECT_FALSE(CanConnect(kMetricsPort));
  EXPECT_EQ(s->Stderr(), "Setup complete.\nServer running at :22132\n");
}

TEST_F(MetricsTest, OtherAddressIsUsed) {
  StopService();
  auto s = PmServer::Start(MongoUri(), {{"PM_METRICS_ADDR", "127.0.0.1:22140"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(Http("GET", "/healthz", {}, {}, 22140).status, 200);
  EXPECT_FALSE(CanConnect(kMetricsPort));
}

TEST_F(MetricsTest, TakenAddressStopsTheStart) {
  StopService();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMetricsPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  auto s = PmServer::Start(MongoUri(), {}, false);
  ASSERT_TRUE(s);
  const auto status = s->WaitForExit(15s);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << s->Stderr();
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> lines = Lines(s->Stderr());
  ASSERT_EQ(lines.size(), 2u) << s->Stderr();
  EXPECT_EQ(lines[0], "Setup complete.");
  EXPECT_TRUE(lines[1].starts_with("cannot listen on PM_METRICS_ADDR 127.0.0.1:22133: listen tcp "
                                   "127.0.0.1:22133: bind: "))
      << lines[1];
  EXPECT_EQ(s->Stderr().find("Server running"), std::string::npos);
}

}  // namespace
}  // namespace pm::testing
