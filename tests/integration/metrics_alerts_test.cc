// The series an operator alerts on: there from zero on, every failed tree
// build counted, a build in progress, the memory budget in use, the change
// log's state and the process's own figures (from /proc, as Prometheus's
// client libraries export them); and promtool's check of the whole text.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics/process.h"
#include "metrics_scrape.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

class MetricAlertsTest : public ServiceTest {};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The figures of process pid as /proc shows them now.
std::optional<metrics::ProcessStats> StatsOf(pid_t pid) {
  const auto boot = metrics::ParseBootTime(ReadWhole("/proc/stat"));
  if (!boot) return std::nullopt;
  return metrics::ParseProcStat(ReadWhole("/proc/" + std::to_string(pid) + "/stat"),
                                ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *boot);
}

TEST_F(MetricAlertsTest, FailedTreeBuildIsCounted) {
  for (const char* id : {"t1", "t2"}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, std::string(R"({"header":{"id":")") + id +
                                                      R"("}})")
                  .status,
              201);
  }
  // A server of its own that gives up on an unreachable database quickly.
  StopService();
  auto pm = PmServer::Start(MongoUri() + "?serverSelectionTimeoutMS=1500",
                            {{"PM_CHANGE_LOG", "off"}});
  ASSERT_NE(pm, nullptr);
  const std::string failed = R"(pm_tree_builds_total{result="failed"})";
  ASSERT_EQ(MetricSample(ScrapeMetrics(), failed), 0);
  ferretdb().Stop();
  // The rebuild's read of the data points fails: the client has 400.
  EXPECT_EQ(Http("GET", "/dsu/merkle").status, 400);
  const std::string text = ScrapeMetrics();
  EXPECT_EQ(MetricSample(text, failed), 1) << text;
  EXPECT_EQ(MetricSample(text, R"(pm_tree_builds_total{result="ok"})"), 0) << text;
  EXPECT_EQ(MetricSample(text, "pm_tree_build_duration_seconds_count"), 1) << text;
  EXPECT_EQ(MetricSample(text, "pm_tree_builds_in_progress"), 0) << text;
}

TEST_F(MetricAlertsTest, TreeBuildInProgressIsShownUntilItEnds) {
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"p1"}})").status, 201);
  const std::string ok = R"(pm_tree_builds_total{result="ok"})";
  const double ok_before = MetricSample(ScrapeMetrics(), ok);
  // The database stopped under the build's read: the build waits, in progress.
  ASSERT_EQ(::kill(ferretdb().Pid(), SIGSTOP), 0);
  if (!WaitUntilStopped(ferretdb().Pid(), 10s)) {
    ::kill(ferretdb().Pid(), SIGCONT);
    FAIL() << "FerretDB did not stop";
  }
  HttpResponse rebuilt;
  std::thread client([&rebuilt] { rebuilt = Http("GET", "/dsu/merkle"); });
  const double running = WaitForSample("pm_tree_builds_in_progress", 1);
  ::kill(ferretdb().Pid(), SIGCONT);
  client.join();
  EXPECT_EQ(running, 1);
  EXPECT_EQ(rebuilt.status, 200) << rebuilt.error;
  const std::string text = ScrapeMetrics();
  EXPECT_EQ(MetricSample(text, "pm_tree_builds_in_progress"), 0) << text;
  EXPECT_EQ(MetricSample(text, "pm_tree_build_rows_written"), 0) << text;
  EXPECT_EQ(MetricSample(text, ok), ok_before + 1) << text;
}

TEST_F(MetricAlertsTest, ProcessMetricsAreThoseOfTheServer) {
  StopService();
  const auto not_before = static_cast<double>(std::time(nullptr));
  auto pm = PmServer::Start(MongoUri(), {}, true, 4096);
  const auto not_after = static_cast<double>(std::time(nullptr));
  ASSERT_NE(pm, nullptr);
  const std::string idle = ScrapeMetrics();
  const double fds_idle = MetricSample(idle, "process_open_fds");
  std::vector<std::unique_ptr<IdleConnection>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<IdleConnection>());
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_EQ(WaitForSample("pm_http_open_connections", 20), 20);
  const auto seen_before = StatsOf(pm->Pid());
  const std::string text = ScrapeMetrics();
  const auto seen_after = StatsOf(pm->Pid());
  ASSERT_TRUE(seen_before && seen_after);
  const auto fd_dir = std::filesystem::directory_iterator("/proc/" + std::to_string(pm->Pid()) +
                                                          "/fd");
  const auto fds_seen = static_cast<double>(std::distance(fd_dir, {}));

  const double fds = MetricSample(text, "process_open_fds");
  EXPECT_GE(fds, fds_idle + 20) << text;
  EXPECT_LE(std::abs(fds - fds_seen), 5) << text;  // the driver's sockets come and go
  EXPECT_EQ(MetricSample(text, "process_max_fds"), 4096) << text;
  const double start = MetricSample(text, "process_start_time_seconds");
  EXPECT_EQ(start, seen_after->start_time_seconds) << text;
  // btime is whole seconds: a second either side.
  EXPECT_GE(start, not_before - 1) << text;
  EXPECT_LE(start, not_after + 1) << text;
  const double cpu = MetricSample(text, "process_cpu_seconds_total");
  EXPECT_GE(cpu, seen_before->cpu_seconds) << text;
  EXPECT_LE(cpu, seen_after->cpu_seconds) << text;
  const double rss = MetricSample(text, "process_resident_memory_bytes");
  EXPECT_GE(rss, seen_before->resident_bytes / 2) << text;
  EXPECT_LE(rss, seen_after->resident_bytes * 2) << text;
}

TEST_F(MetricAlertsTest, MemoryBudgetInUseFollowsABodyInFlight) {
  StopService();
  auto pm = PmServer::Start(MongoUri(), {{"PM_MEMORY_BUDGET", "64M"}});
  ASSERT_NE(pm, nullptr);
  ASSERT_EQ(MetricSample(ScrapeMetrics(), "pm_http_memory_budget_bytes"), 64 << 20);
  EXPECT_EQ(WaitForSample("pm_http_memory_budget_in_use_bytes", 0), 0);
  double held = 0;
  {
    // Half of an announced body, then nothing: what it holds is in use.
    IdleConnection client;
    ASSERT_TRUE(client.Send(
        "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n" +
        std::string(200'000, ' ')));
    held = WaitForSample("pm_http_memory_budget_in_use_bytes",
                         [](double seen) { return seen >= 200'000; });
  }
  EXPECT_GE(held, 200'000);
  EXPECT_EQ(WaitForSample("pm_http_memory_budget_in_use_bytes", 0), 0);
}

TEST_F(MetricAlertsTest, ChangeLogStateFollowsItsIntegrator) {
  // A log database of its own, so that the log starts empty; without a key
  // the log runs only when asked for.
  StopService();
  auto pm = PmServer::Start(MongoUri(),
                            {{"PM_LOG_DATABASE", "pm_log_metrics"}, {"PM_CHANGE_LOG", "on"}});
  ASSERT_NE(pm, nullptr);
  const double published = 0;
  EXPECT_EQ(MetricSample(ScrapeMetrics(), "pm_log_published_entries"), published);
  for (const char* id : {"l1", "l2", "l3"}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, std::string(R"({"header":{"id":")") + id +
                                                      R"("}})")
                  .status,
              201);
  }
  // The integrator runs each second.
  EXPECT_EQ(WaitForSample("pm_log_published_entries", published + 3), published + 3);
  const std::string after = ScrapeMetrics();
  EXPECT_EQ(MetricSample(after, "pm_log_waiting_changes"), 0) << after;
  EXPECT_EQ(MetricSample(after, "pm_log_oldest_waiting_change_age_seconds"), 0) << after;
  EXPECT_EQ(MetricSample(after, "pm_log_rolled_back"), 0) << after;
}

TEST_F(MetricAlertsTest, TreeRoutesAreTimedToTenMinutes) {
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"b1"}})").status, 201);
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  ASSERT_EQ(Http("GET", "/dsu/count").status, 200);
  const std::string text = ScrapeMetrics();
  const std::string bucket = R"(pm_http_request_duration_seconds_bucket{method="GET",route=")";
  EXPECT_EQ(MetricSample(text, bucket + R"(/dsu/merkle",le="600"})"), 1) << text;
  EXPECT_EQ(MetricSample(text, bucket + R"(/dsu/count",le="600"})"), -1) << text;
  EXPECT_GE(MetricSample(text, bucket + R"(/dsu/count",le="60"})"), 1) << text;
}

// promtool (from Debian's prometheus package: scripts/setup puts it into
// .tools/bin) reads the text as Prometheus would and lints it. Wanted in CI;
// elsewhere skipped without it.
TEST_F(MetricAlertsTest, ScrapePassesPromtoolCheck) {
  std::string promtool;
  for (const char* dir : {PM_TOOLS_BIN, "/usr/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/promtool").c_str(), X_OK) == 0) {
      promtool = std::string(dir) + "/promtool";
      break;
    }
  }
  if (promtool.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "promtool is not installed";
    GTEST_SKIP() << "promtool is not installed";
  }
  // Every kind of family: counters, gauges and histograms with samples.
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"m1"}})").status, 201);
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  ASSERT_EQ(Http("GET", "/nowhere").status, 404);
  const std::string path = ::testing::TempDir() + "metrics.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << ScrapeMetrics();
  }
  const std::string command = promtool + " check metrics < " + path + " 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string said;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) said.append(buffer, n);
  const int status = ::pclose(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "") << said;
}

}  // namespace
}  // namespace pm::testing
