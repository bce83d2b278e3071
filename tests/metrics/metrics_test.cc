/*
 * Checks the text a Metrics object gives for scraping. Each test makes its own Metrics, feeds it
 * events through the recording calls, takes Text(), and compares the sample lines that Samples
 * picks out by prefix. Counters add up over the calls, while gauges show the present state: open
 * connections, the build in progress, the budgets being watched, the last purge. A tree build is
 * bracketed by TreeBuildStarted and either TreeBuildEnded or TreeBuildAbandoned, and rows counted
 * between them also show as the progress of that build.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace pm::metrics {
namespace {

using ::testing::UnorderedElementsAre;

// The sample lines of text (comments left out) that start with prefix, in
// the order of the text (the order of a family's series is the library's).
std::vector<std::string> Samples(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break runs to the end of the text. start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Comment lines begin with '#', so a prefix that starts with a metric name leaves them out. A
    // short prefix gathers several families: "pm_db_pool_" gives both pool gauges.
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

TEST(MetricsTest, KnownEventsGiveKnownText) {
  Metrics m("1.2.3");
  RouteSeries& create = m.Route("POST", "/dsu/dataPoints");
  RouteSeries& read = m.Route("GET", "/dsu/dataPoints/:id");
  // Asking again for the same method and route gives the same object, so a caller may keep the
  // reference and all requests still land in one series.
  EXPECT_EQ(&m.Route("GET", "/dsu/dataPoints/:id"), &read);
  RouteSeries& unmatched = m.Route("", "");
  // An empty method and route stand for requests that matched no route; they come out as
  // method="any" and route="unmatched".
  m.ObserveRequest(create, 201, 0.002);
  m.ObserveRequest(create, 201, 0.003);
  m.ObserveRequest(create, 409, 0.0004);
  m.ObserveRequest(read, 404, 0.02);
  m.ObserveRequest(unmatched, 404, 0.0001);
  m.CountRefusal(503);
  m.CountRefusal(503);
  m.CountRefusal(431);
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionClosed();
  m.PoolClientTaken();
  m.SetPoolMaxClients(100);
  m.CountDbCall(DbCall::kInsert);
  m.CountDbCall(DbCall::kInsert);
  m.CountDbError(DbCall::kInsert, ErrorCode::kAlreadyExists);
  m.CountDbCall(DbCall::kFind);
  // Errors are counted apart from calls: find has one call and two errors here, and neither number
  // limits the other.
  m.CountDbError(DbCall::kFind, ErrorCode::kUnavailable);
  m.CountDbError(DbCall::kFind, ErrorCode::kUnavailable);
  m.TreeBuildStarted();
  m.TreeBuildEnded(0.05, true);
  m.TreeBuildStarted();
  // Both outcomes go into the duration histogram, hence a count of 2 and a sum of 0.05 + 3 = 3.05
  // below, while the result label keeps ok and failed apart in the builds counter.
  m.TreeBuildEnded(3, false);
  m.CountTreeRowsWritten(5);
  m.CountTreeRowsWritten(2);

  const std::string text = m.Text();
  EXPECT_THAT(Samples(text, "pm_http_requests_total"),
              UnorderedElementsAre(
                  R"(pm_http_requests_total{method="POST",route="/dsu/dataPoints",status="201"} 2)",
                  R"(pm_http_requests_total{method="POST",route="/dsu/dataPoints",status="409"} 1)",
                  R"(pm_http_requests_total{method="GET",route="/dsu/dataPoints/:id",status="404"} 1)",
                  R"(pm_http_requests_total{method="any",route="unmatched",status="404"} 1)"))
      << text;
  // Buckets are cumulative and carry no status label, so the two 201s and the 409 share them. Of
  // 0.002, 0.003 and 0.0004 only the last is within 0.0005, which gives 1 in the first bucket, and
  // le="+Inf" holds all 3.
  const auto create_latency = Samples(
      text, R"(pm_http_request_duration_seconds_bucket{method="POST",route="/dsu/dataPoints",le=")");
  ASSERT_FALSE(create_latency.empty()) << text;
  EXPECT_EQ(create_latency.front(),
            R"(pm_http_request_duration_seconds_bucket{method="POST",route="/dsu/dataPoints",le="0.0005"} 1)");
  EXPECT_EQ(create_latency.back(),
            R"(pm_http_request_duration_seconds_bucket{method="POST",route="/dsu/dataPoints",le="+Inf"} 3)");
  // One line is expected although two routes were answered with 404, because the unmatched one has
  // the method "any".
  EXPECT_EQ(Samples(text, R"(pm_http_request_duration_seconds_count{method="GET")"),
            (std::vector<std::string>{
                R"(pm_http_request_duration_seconds_count{method="GET",route="/dsu/dataPoints/:id"} 1)"}));
  // 413 and 400 were not counted in this test, yet their series are present at 0.
  EXPECT_THAT(Samples(text, "pm_http_refusals_total"),
              UnorderedElementsAre(R"(pm_http_refusals_total{status="503"} 2)",
                                   R"(pm_http_refusals_total{status="431"} 1)",
                                   R"(pm_http_refusals_total{status="413"} 0)",
                                   R"(pm_http_refusals_total{status="400"} 0)"));
  // Two connections opened and one closed leave one open.
  EXPECT_EQ(Samples(text, "pm_http_open_connections"),
            (std::vector<std::string>{"pm_http_open_connections 1"}));
  EXPECT_EQ(Samples(text, "pm_db_pool_"),
            (std::vector<std::string>{"pm_db_pool_clients_in_use 1", "pm_db_pool_max_clients 100"}));
  const auto calls = Samples(text, "pm_db_calls_total");
  EXPECT_EQ(calls.size(), 10u) << text;  // every operation, from zero on
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(pm_db_calls_total{operation="insert"} 2)"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(pm_db_calls_total{operation="count"} 0)"),
            calls.end());
  const auto errors = Samples(text, "pm_db_errors_total");
  // Ten operations times six error kinds. A new operation or kind changes this number, and a new
  // operation also changes the count of calls above.
  EXPECT_EQ(errors.size(), 10u * 6u) << text;  // every operation and kind, from zero on
  EXPECT_THAT(errors, ::testing::IsSupersetOf(
                          {R"(pm_db_errors_total{kind="already_exists",operation="insert"} 1)",
                           R"(pm_db_errors_total{kind="unavailable",operation="find"} 2)",
                           R"(pm_db_errors_total{kind="unavailable",operation="insert"} 0)"}))
      << text;
  EXPECT_THAT(Samples(text, "pm_tree_builds_total"),
              UnorderedElementsAre(R"(pm_tree_builds_total{result="ok"} 1)",
                                   R"(pm_tree_builds_total{result="failed"} 1)"));
  EXPECT_EQ(Samples(text, "pm_tree_build_duration_seconds_count"),
            (std::vector<std::string>{"pm_tree_build_duration_seconds_count 2"}));
  EXPECT_EQ(Samples(text, "pm_tree_build_duration_seconds_sum"),
            (std::vector<std::string>{"pm_tree_build_duration_seconds_sum 3.05"}));
  EXPECT_EQ(Samples(text, "pm_tree_rows_written_total"),
            (std::vector<std::string>{"pm_tree_rows_written_total 7"}));
  EXPECT_EQ(Samples(text, "pm_build_info"),
            (std::vector<std::string>{R"(pm_build_info{version="1.2.3"} 1)"}));
  // No purge has run: its series are absent rather than a misleading zero.
  EXPECT_TRUE(Samples(text, "pm_purge_").empty()) << text;
  // The line break is part of the search, so the type has to end right after the word.
  EXPECT_NE(text.find("# TYPE pm_http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE pm_http_request_duration_seconds histogram\n"), std::string::npos);
}

// Every series an alert may be written on is there before its first event,
// at zero.
TEST(MetricsTest, AlertableSeriesStartAtZero) {
  Metrics m("0");
  const std::string text = m.Text();
  for (const char* sample : {
           R"(pm_db_errors_total{kind="unavailable",operation="find"} 0)",
           R"(pm_db_errors_total{kind="internal",operation="bulk_write"} 0)",
           R"(pm_http_refusals_total{status="503"} 0)",
           R"(pm_http_refusals_total{status="431"} 0)",
           R"(pm_tree_builds_total{result="failed"} 0)",
           "pm_tree_builds_in_progress 0",
           "pm_tree_build_rows_written 0",
           "pm_http_memory_budget_in_use_bytes 0",
           "pm_log_waiting_changes 0",
           "pm_log_oldest_waiting_change_age_seconds 0",
           "pm_log_rolled_back 0",
           "pm_log_unauthenticated_total 0",
           "pm_log_purged_unseen_total 0",
       }) {
    // The whole expected line serves as the prefix, and ElementsAre then asks for exactly one line
    // equal to it. A value such as 0.5 would pass the prefix but fail the comparison.
    EXPECT_THAT(Samples(text, sample), ::testing::ElementsAre(sample)) << text;
  }
}

TEST(MetricsTest, TreeBuildInProgressShowsItsRows) {
  Metrics m("0");
  m.CountTreeRowsWritten(4);  // no build in progress: the total only
  m.TreeBuildStarted();
  // Rows add up within the build: 8192 + 100 = 8292. The total also holds the 4 rows counted
  // before the build began, which makes 8296.
  m.CountTreeRowsWritten(8192);
  m.CountTreeRowsWritten(100);
  std::string text = m.Text();
  EXPECT_EQ(Samples(text, "pm_tree_builds_in_progress"),
            (std::vector<std::string>{"pm_tree_builds_in_progress 1"}));
  EXPECT_EQ(Samples(text, "pm_tree_build_rows_written"),
            (std::vector<std::string>{"pm_tree_build_rows_written 8292"}));
  EXPECT_EQ(Samples(text, "pm_tree_rows_written_total"),
            (std::vector<std::string>{"pm_tree_rows_written_total 8296"}));
  m.TreeBuildEnded(2, false);
  // A build begun that found nothing to build over ends without a count.
  m.TreeBuildStarted();
  // Abandoning takes the build out of the in-progress gauge but adds to neither result, so the
  // builds counter still shows just the one failed build. The row gauge reads 0 again once no
  // build is running.
  m.TreeBuildAbandoned();
  text = m.Text();
  EXPECT_EQ(Samples(text, "pm_tree_builds_in_progress"),
            (std::vector<std::string>{"pm_tree_builds_in_progress 0"}));
  EXPECT_EQ(Samples(text, "pm_tree_build_rows_written"),
            (std::vector<std::string>{"pm_tree_build_rows_written 0"}));
  EXPECT_THAT(Samples(text, "pm_tree_builds_total"),
              UnorderedElementsAre(R"(pm_tree_builds_total{result="ok"} 0)",
                                   R"(pm_tree_builds_total{result="failed"} 1)"));
}

TEST(MetricsTest, TreeRoutesHaveBucketsToTenMinutes) {
  Metrics m("0");
  // 400 seconds lies between the last finite bounds of the two bucket sets. The tree route's
  // buckets reach 600 and count it there; the default ones stop at 60, so it falls only into +Inf.
  m.ObserveRequest(m.Route("GET", "/dsu/merkle", Latency::kTree), 200, 400);
  m.ObserveRequest(m.Route("GET", "/dsu/count"), 200, 400);
  const std::string text = m.Text();
  const auto tree = Samples(text, R"(pm_http_request_duration_seconds_bucket{method="GET",route="/dsu/merkle",)");
  const auto count = Samples(text, R"(pm_http_request_duration_seconds_bucket{method="GET",route="/dsu/count",)");
  // The checks below index size() - 2, the last finite bucket just before +Inf. size() is
  // unsigned, so with fewer than two lines the subtraction would wrap round.
  ASSERT_GE(tree.size(), 2u) << text;
  ASSERT_GE(count.size(), 2u) << text;
  EXPECT_EQ(tree[tree.size() - 2],
            R"(pm_http_request_duration_seconds_bucket{method="GET",route="/dsu/merkle",le="600"} 1)");
  EXPECT_EQ(count[count.size() - 2],
            R"(pm_http_request_duration_seconds_bucket{method="GET",route="/dsu/count",le="60"} 0)");
}

TEST(MetricsTest, WatchedBudgetsAreReadAtTheScrapeWhileTheyLive) {
  Metrics m("0");
  // The callbacks hold references to these variables, so they are declared before the watches:
  // locals are destroyed in reverse order, and no watch outlives the number it reads.
  uint64_t first = 10, second = 5;
  Watch one = m.WatchMemoryBudget(1000, [&first] { return first; });
  {
    const Watch two = m.WatchMemoryBudget(500, [&second] { return second; });
    // Changed after the watch was set up, so the text can show 300 only if the callback runs when
    // Text() is called. The families add up all live watches: limits 1000 + 500 = 1500, use 300 +
    // 5 = 305.
    first = 300;
    const std::string text = m.Text();
    EXPECT_EQ(Samples(text, "pm_http_memory_budget_"),
              (std::vector<std::string>{"pm_http_memory_budget_bytes 1500",
                                        "pm_http_memory_budget_in_use_bytes 305"}));
  }
  // The inner watch ended with its scope and took its budget out of the sum, leaving 300.
  EXPECT_EQ(Samples(m.Text(), "pm_http_memory_budget_in_use_bytes"),
            (std::vector<std::string>{"pm_http_memory_budget_in_use_bytes 300"}));
  Watch moved = std::move(one);
  one.Reset();  // moved from: still shown through moved
  EXPECT_EQ(Samples(m.Text(), "pm_http_memory_budget_bytes"),
            (std::vector<std::string>{"pm_http_memory_budget_bytes 1000"}));
  // With no watch left, both families stay in the text and read 0.
  moved.Reset();
  EXPECT_EQ(Samples(m.Text(), "pm_http_memory_budget_"),
            (std::vector<std::string>{"pm_http_memory_budget_bytes 0",
                                      "pm_http_memory_budget_in_use_bytes 0"}));
}

TEST(MetricsTest, ChangeLogStateShowsTheAgeOfTheOldestWaitingChange) {
  Metrics m("0");
  m.SetLogPublished(42);
  // The call takes the time of the oldest waiting change, not its age. The age is worked out from
  // the clock, which is why the check below allows for a tick.
  m.SetLogWaiting(3, std::time(nullptr) - 100);
  m.SetLogRolledBack();
  std::string text = m.Text();
  EXPECT_EQ(Samples(text, "pm_log_published_entries"),
            (std::vector<std::string>{"pm_log_published_entries 42"}));
  EXPECT_EQ(Samples(text, "pm_log_waiting_changes"),
            (std::vector<std::string>{"pm_log_waiting_changes 3"}));
  EXPECT_EQ(Samples(text, "pm_log_rolled_back"),
            (std::vector<std::string>{"pm_log_rolled_back 1"}));
  const auto age = Samples(text, "pm_log_oldest_waiting_change_age_seconds");
  ASSERT_EQ(age.size(), 1u) << text;
  // 100 s, or a second more when the clock ticked over between the calls.
  EXPECT_THAT(age[0], ::testing::AnyOf("pm_log_oldest_waiting_change_age_seconds 100",
                                       "pm_log_oldest_waiting_change_age_seconds 101"));
  // With nothing waiting the age is 0, whatever time is passed in; otherwise an empty queue would
  // seem to hold a change 100 seconds old.
  m.SetLogWaiting(0, std::time(nullptr) - 100);
  EXPECT_EQ(Samples(m.Text(), "pm_log_oldest_waiting_change_age_seconds"),
            (std::vector<std::string>{"pm_log_oldest_waiting_change_age_seconds 0"}));
}

TEST(MetricsTest, PurgeSeriesShowTheLastRun) {
  Metrics m("0");
  m.RecordPurge(1'700'000'000, true, 12);
  // A later run replaces all three figures: neither the 12 removed data points nor the success of
  // the first run is left. The start time has to come out with all its digits, not rounded or in
  // exponent form.
  m.RecordPurge(1'700'086'400, false, 0);
  const std::string text = m.Text();
  EXPECT_EQ(Samples(text, "pm_purge_"),
            (std::vector<std::string>{"pm_purge_last_removed_data_points 0",
                                      "pm_purge_last_start_time_seconds 1700086400",
                                      "pm_purge_last_success 0"}))
      << text;
}

}  // namespace
}  // namespace pm::metrics
