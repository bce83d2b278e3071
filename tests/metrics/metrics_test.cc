/*
 * Feeds a Metrics object a fixed series of events and compares the text it renders with the exact
 * sample lines those events must give. Each test records its events first, calls Text() once, and
 * then picks lines out of that one snapshot by prefix through Samples(). Families whose series
 * order is left to the library are compared unordered; where whole lists are compared with
 * EXPECT_EQ, the order counts too. Each test builds its own Metrics, so no counts carry over.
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
    // A last line without a newline still counts: for "a\nb" the second search finds nothing, end
    // becomes 3, start becomes 4 and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

TEST(MetricsTest, KnownEventsGiveKnownText) {
  Metrics m("1.2.3");
  RouteSeries& create = m.Route("POST", "/dsu/dataPoints");
  RouteSeries& read = m.Route("GET", "/dsu/dataPoints/:id");
  // Asking again for the same method and route must give the same series object, or its counts
  // would be split. The references are also used after later Route() calls, so adding a route must
  // not invalidate earlier ones.
  EXPECT_EQ(&m.Route("GET", "/dsu/dataPoints/:id"), &read);
  // An empty method and route show up in the text as method="any" and route="unmatched".
  RouteSeries& unmatched = m.Route("", "");
  m.ObserveRequest(create, 201, 0.002);
  m.ObserveRequest(create, 201, 0.003);
  m.ObserveRequest(create, 409, 0.0004);
  m.ObserveRequest(read, 404, 0.02);
  m.ObserveRequest(unmatched, 404, 0.0001);
  // Refusals are kept apart from requests: neither 503 nor 431 may appear among the request series
  // below.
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
  // Errors are counted independently of calls: find ends with two errors against one call.
  m.CountDbError(DbCall::kFind, ErrorCode::kUnavailable);
  m.CountDbError(DbCall::kFind, ErrorCode::kUnavailable);
  m.ObserveTreeBuild(0.05, true);
  // A failed build is timed as well, so the duration series must show 2 builds and a sum of 0.05 +
  // 3 = 3.05.
  m.ObserveTreeBuild(3, false);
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
  // The latency series carry no status label, so the two 201s and the 409 share one histogram.
  // Ending the prefix at le=" selects its buckets whatever their bound.
  const auto create_latency = Samples(
      text, R"(pm_http_request_duration_seconds_bucket{method="POST",route="/dsu/dataPoints",le=")");
  // front() and back() are undefined on an empty vector, so the test has to stop here if no bucket
  // was found.
  ASSERT_FALSE(create_latency.empty()) << text;
  // Buckets are cumulative and listed by ascending bound: only 0.0004 is within 0.0005, while +Inf
  // holds all three observations.
  EXPECT_EQ(create_latency.front(),
            R"(pm_http_request_duration_seconds_bucket{method="POST",route="/dsu/dataPoints",le="0.0005"} 1)");
  EXPECT_EQ(create_latency.back(),
            R"(pm_http_request_duration_seconds_bucket{method="POST",route="/dsu/dataPoints",le="+Inf"} 3)");
  EXPECT_EQ(Samples(text, R"(pm_http_request_duration_seconds_count{method="GET")"),
            (std::vector<std::string>{
                R"(pm_http_request_duration_seconds_count{method="GET",route="/dsu/dataPoints/:id"} 1)"}));
  EXPECT_THAT(Samples(text, "pm_http_refusals_total"),
              UnorderedElementsAre(R"(pm_http_refusals_total{status="503"} 2)",
                                   R"(pm_http_refusals_total{status="431"} 1)"));
  EXPECT_EQ(Samples(text, "pm_http_open_connections"),
            (std::vector<std::string>{"pm_http_open_connections 1"}));
  EXPECT_EQ(Samples(text, "pm_db_pool_"),
            (std::vector<std::string>{"pm_db_pool_clients_in_use 1", "pm_db_pool_max_clients 100"}));
  const auto calls = Samples(text, "pm_db_calls_total");
  EXPECT_EQ(calls.size(), 9u) << text;  // every operation, from zero on
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(pm_db_calls_total{operation="insert"} 2)"),
            calls.end());
  // No count call was made, yet its series is present with 0.
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(pm_db_calls_total{operation="count"} 0)"),
            calls.end());
  // Unlike calls, errors have series only for the pairs that occurred; an extra line with a zero
  // would fail this match.
  EXPECT_THAT(Samples(text, "pm_db_errors_total"),
              UnorderedElementsAre(R"(pm_db_errors_total{kind="already_exists",operation="insert"} 1)",
                                   R"(pm_db_errors_total{kind="unavailable",operation="find"} 2)"))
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
  // Samples() cannot find these lines by metric name because they start with "#", so the whole
  // text is searched.
  EXPECT_NE(text.find("# TYPE pm_http_requests_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE pm_http_request_duration_seconds histogram\n"), std::string::npos);
}

TEST(MetricsTest, PurgeSeriesShowTheLastRun) {
  Metrics m("0");
  m.RecordPurge(1'700'000'000, true, 12);
  // The later run replaces the earlier one in every value: removed points drop from 12 to 0
  // instead of adding up, and success turns to 0.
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
