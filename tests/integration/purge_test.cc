// The nightly purge and the database reset. The purge runs at local
// midnight; instead of waiting for a real one, the service gets a time zone
// whose midnight is a few seconds ahead.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "log_collections.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// "yyyy/mm/dd - 00:00:0" for the local date that begins at `midnight`.
std::string PurgeTimePrefix(std::time_t midnight) {
  const std::time_t local = midnight + (86400 - midnight % 86400) % 86400;
  std::tm tm{};
  gmtime_r(&local, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d - 00:00:0", &tm);
  return text;
}

std::set<std::string> StoredHeaderIds(MongoDirect& db) {
  std::set<std::string> out;
  for (const auto& d : db.Find("dataPoints")) {
    bson_iter_t it;
    bson_iter_t id;
    if (bson_iter_init(&it, d.get()) && bson_iter_find_descendant(&it, "header.id", &id) &&
        BSON_ITER_HOLDS_UTF8(&id)) {
      out.insert(bson_iter_utf8(&id, nullptr));
    } else {
      out.insert("<no id>");
    }
  }
  return out;
}

std::string Point(std::string_view id, std::string_view user, std::string_view properties) {
  return R"({"header":{"id":")" + std::string(id) + R"(","user_id":")" + std::string(user) +
         R"(","additional_properties":)" + std::string(properties) + R"(},"body":null})";
}

// The purge's metrics once the last purge's result is there (it is
// recorded just after the removal returns); "" after 10 s without it.
std::string PurgeMetrics() {
  for (int i = 0; i < 100; ++i) {
    const HttpResponse r = Http("GET", "/metrics", {}, {}, kMetricsPort);
    if (MetricSample(r.body, "pm_purge_last_success") >= 0) return r.body;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

class PurgeTest : public ServiceTest {
 protected:
  // Starts a service of its own whose local midnight is `lead` ahead, and
  // gives it with that midnight (as a UTC instant).
  std::unique_ptr<PmServer> StartBeforeMidnight(std::chrono::seconds lead, std::time_t* midnight) {
    StopService();
    *midnight = std::time(nullptr) + lead.count();
    return PmServer::Start(MongoUri(), {{"TZ", ZoneWithMidnightAt(*midnight)}});
  }
};

TEST_F(PurgeTest, MidnightPurgeRemovesExactlyTheMarkedPointsOfEveryOwner) {
  for (const auto& doc : {
           Point("own-1", "test_id", R"({"delete":1})"),
           Point("own-1-long", "test_id", R"({"sequence_id":4,"delete":{"$numberLong":"1"}})"),
           Point("own-0", "test_id", R"({"delete":0})"),
           Point("own-2", "test_id", R"({"delete":2})"),
           Point("own-minus-1", "test_id", R"({"delete":-1})"),
           Point("own-text-1", "test_id", R"({"delete":"1"})"),
           Point("own-absent", "test_id", R"({"sequence_id":1})"),
           Point("theirs-1", "someone", R"({"delete":1})"),
           Point("theirs-0", "someone", R"({})"),
       }) {
    ASSERT_TRUE(db().InsertJson("dataPoints", doc));
  }
  // Only "dataPoints" is purged.
  ASSERT_TRUE(db().InsertJson("trees", R"({"header":{"additional_properties":{"delete":1}}})"));

  std::time_t midnight = 0;
  auto s = StartBeforeMidnight(6s, &midnight);
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {},
                 R"({"header":{"id":"posted-1","additional_properties":{"delete":1}}})")
                .status,
            201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"posted-0"}})").status, 201);

  // Before midnight a marked point is served like any other.
  ASSERT_LT(std::time(nullptr) + 1, midnight) << "start-up took too long for this test";
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/posted-1").status, 200);
  EXPECT_EQ(Http("GET", "/dsu/count").body, "9");
  EXPECT_EQ(s->Stdout().find("[GC]"), std::string::npos);

  ASSERT_TRUE(s->WaitForStdout("[GC] ", 20s)) << "no purge; stdout:\n" << s->Stdout();
  for (int i = 0; i < 100 && db().Count("dataPoints", R"({"header.id":"posted-1"})") != 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(StoredHeaderIds(db()),
            (std::set<std::string>{"own-0", "own-2", "own-minus-1", "own-text-1", "own-absent",
                                   "theirs-0", "posted-0"}));
  EXPECT_EQ(db().Count("trees"), 1);
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/posted-1").status, 404);

  // The metrics give the purge's start, its success and the four it removed.
  const std::string metrics = PurgeMetrics();
  EXPECT_EQ(MetricSample(metrics, "pm_purge_last_success"), 1) << metrics;
  EXPECT_EQ(MetricSample(metrics, "pm_purge_last_removed_data_points"), 4) << metrics;
  const double started = MetricSample(metrics, "pm_purge_last_start_time_seconds");
  EXPECT_GE(started, static_cast<double>(midnight)) << metrics;
  EXPECT_LE(started, static_cast<double>(midnight + 2)) << metrics;

  // One purge line, whole, at the local midnight.
  const std::regex line("^\x1b\\[97;42m\\[GC\\] " + RegexEscape(PurgeTimePrefix(midnight)) +
                        "\\d Cleaning\\.\\.\\. \x1b\\[0m $");
  int purge_lines = 0;
  for (const auto& l : Lines(s->Stdout())) {
    if (l.find("[GC]") == std::string::npos) continue;
    ++purge_lines;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(purge_lines, 1) << s->Stdout();
  EXPECT_EQ(s->Stderr(), "Setup complete.\nServer running at :22132\n");
  EXPECT_TRUE(s->Running());
}

// A purge that the database's going away stops half way: the removals done
// before are logged one delete each, those under way are settled like any
// failed write, and once the database is back the log holds a delete for
// exactly the marked points no longer stored.
TEST_F(PurgeTest, PurgeStoppedHalfWayLeavesTheLogAsTheStore) {
  // Enough that the purge is still under way when the database stops.
  constexpr int kMarked = 1000;
  const auto marked_id = [](int i) { return "half-" + std::to_string(i); };
  StopService();
  const std::string log_database = "pm_log_half_" + std::to_string(::getpid());
  // Time for the creates below (8 s on an idle machine; several times that
  // on two shared cores under the sanitizers).
  const std::time_t midnight = std::time(nullptr) + 60;
  // Server selection gives up after 1 s, so the removals tried while the
  // database is down fail rather than wait for it. The points are created
  // through the service, so that the log holds them and the purge's
  // removals are logged (one the log does not hold is removed unlogged).
  auto s = PmServer::Start(MongoUri() + "?serverSelectionTimeoutMS=1000",
                           {{"TZ", ZoneWithMidnightAt(midnight)},
                            {"PM_LOG_DATABASE", log_database},
                            {"PM_CHANGE_LOG", "on"}});
  ASSERT_TRUE(s);
  {
    constexpr int kClients = 16;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] {
        for (int i = k; i < kMarked; i += kClients) {
          EXPECT_EQ(Http("POST", "/dsu/dataPoints", {},
                         Point(marked_id(i), "test_id", R"({"delete":1})"))
                        .status,
                    201);
        }
      });
    }
    for (std::thread& t : clients) t.join();
  }
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("kept", "test_id", R"({})")).status, 201);
  ASSERT_LT(std::time(nullptr) + 1, midnight) << "the creates took too long for this test";
  ASSERT_TRUE(s->WaitForStdout("[GC] ", 80s)) << "no purge; stdout:\n" << s->Stdout();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (db().Count("dataPoints") > kMarked - 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ferretdb().Stop();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(ferretdb().StartAgain());
  ASSERT_TRUE(s->WaitForStderr("GC Failed.\n", 120s)) << s->Stderr();

  // Every intent walked: none pending is left behind the published state.
  MongoDirect log(MongoUri(), log_database);
  const auto integrated = [&] {
    int64_t next_seq = -1;
    for (const auto& d : log.Find("state")) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, d.get(), "next_seq")) next_seq = bson_iter_as_int64(&it);
    }
    if (next_seq <= 0) return false;
    for (const auto& d : AllIntents(MongoUri(), log_database)) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, d.get(), "_id") && bson_iter_as_int64(&it) >= next_seq) {
        return false;
      }
    }
    return true;
  };
  for (int i = 0; i < 600 && !integrated(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(integrated()) << "the log did not catch up";

  std::map<std::string, int> deleted;
  const std::regex delete_entry(R"re(^\{"v":2,"kind":"delete","id":"([^"]*)")re");
  for (const auto& d : log.Find("entries")) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "text") && BSON_ITER_HOLDS_UTF8(&it));
    const std::string text = bson_iter_utf8(&it, nullptr);
    // A removal the outage failed takes its number as a void, naming no id;
    // the creates come before the purge.
    if (text.starts_with(R"({"v":2,"kind":"void","seq":)") ||
        text.starts_with(R"({"v":2,"kind":"create",)")) {
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, delete_entry)) << "not a purge's delete: " << text;
    ++deleted[m[1]];
  }
  const std::set<std::string> stored = StoredHeaderIds(db());
  int removed = 0;
  for (int i = 0; i < kMarked; ++i) {
    const std::string id = marked_id(i);
    const int entries = deleted.contains(id) ? deleted[id] : 0;
    EXPECT_EQ(entries + static_cast<int>(stored.count(id)), 1) << id;
    removed += entries;
  }
  EXPECT_TRUE(stored.contains("kept"));
  EXPECT_FALSE(deleted.contains("kept"));
  // It did stop half way: some removed, some left for the next night.
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, kMarked);
  EXPECT_TRUE(log.DropDatabase());
}

// A marked point written straight into the database, which the log never
// held, is removed like every marked point, but its removal is reported
// and published as nothing; a marked point created through the service
// gets its delete entry.
TEST_F(PurgeTest, APurgedPointTheLogNeverHeldIsReportedNotPublished) {
  StopService();
  const std::string log_database = "pm_log_stray_" + std::to_string(::getpid());
  const std::time_t midnight = std::time(nullptr) + 8;
  auto s = PmServer::Start(MongoUri(), {{"TZ", ZoneWithMidnightAt(midnight)},
                                        {"PM_LOG_DATABASE", log_database},
                                        {"PM_CHANGE_LOG", "on"}});
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("logged", "test_id", R"({"delete":1})")).status,
            201);
  ASSERT_TRUE(db().InsertJson(
      "dataPoints", R"({"_id":{"$oid":"0000000000000000000000aa"},"header":{"id":"stray",)"
                    R"("user_id":"test_id","additional_properties":{"delete":1}},"body":null})"));
  ASSERT_LT(std::time(nullptr) + 1, midnight) << "start-up took too long for this test";
  ASSERT_TRUE(s->WaitForStdout("[GC] ", 20s)) << "no purge; stdout:\n" << s->Stdout();
  EXPECT_TRUE(s->WaitForStderr("change log: the purge removed _id 0000000000000000000000aa "
                               "(header id stray), which the log does not hold (written by "
                               "other means): no entry is published for it\n",
                               20s))
      << s->Stderr();
  for (int i = 0; i < 100 && db().Count("dataPoints") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(db().Count("dataPoints"), 0);

  MongoDirect log(MongoUri(), log_database);
  std::vector<std::string> kinds;
  for (int i = 0; i < 100 && kinds.size() < 2; ++i) {
    kinds.clear();
    for (const auto& d : log.Find("entries")) {
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "text") && BSON_ITER_HOLDS_UTF8(&it));
      const std::string text = bson_iter_utf8(&it, nullptr);
      EXPECT_EQ(text.find("stray"), std::string::npos) << text;
      std::smatch m;
      const std::regex kind_and_id(R"re("kind":"([a-z]+)","id":"([^"]*)")re");
      ASSERT_TRUE(std::regex_search(text, m, kind_and_id)) << text;
      kinds.push_back(m[1].str() + " " + m[2].str());
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"create logged", "delete logged"}));
  EXPECT_TRUE(log.DropDatabase());
}

// ---------------------------------------------------------------------------
// Reset

TEST_F(PurgeTest, DropEmptiesTheDatabaseAndMayBeRepeated) {
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"a"}})").status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"b"}})").status, 201);
  ASSERT_TRUE(db().InsertJson("trees", R"({"user_id":"test_id"})"));
  ASSERT_TRUE(db().InsertJson("elsewhere", R"({"x":1})"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "filled store" : "already empty");
    auto r = Http("GET", "/manage/dropdb");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "\"Success!\"");
    EXPECT_EQ(r.body.size(), 10u);
    EXPECT_EQ(db().Count("dataPoints"), 0);
    EXPECT_EQ(db().Count("trees"), 0);
    EXPECT_EQ(db().Count("elsewhere"), 0);
    auto count = Http("GET", "/dsu/count");
    EXPECT_EQ(count.status, 404);
    EXPECT_EQ(count.body, "");
  }
  // Writes start again from the empty store.
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"c"}})").status, 201);
  EXPECT_EQ(Http("GET", "/dsu/count").body, "1");
}

TEST_F(PurgeTest, DropAnswersOnlyGet) {
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"a"}})").status, 201);
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    auto r = Http(method, "/manage/dropdb");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(db().Count("dataPoints"), 1);
  }
}

// Last in this file: it stops and restarts FerretDB under the shared client.
TEST_F(PurgeTest, FailedPurgeIsReportedAndTheServiceGoesOn) {
  ASSERT_TRUE(db().InsertJson("dataPoints", Point("marked", "test_id", R"({"delete":1})")));
  ASSERT_TRUE(db().InsertJson("dataPoints", Point("kept", "test_id", R"({})")));

  std::time_t midnight = 0;
  auto s = StartBeforeMidnight(6s, &midnight);
  ASSERT_TRUE(s);
  ferretdb().Stop();
  ASSERT_LT(std::time(nullptr), midnight) << "FerretDB was not down before the purge";

  // A drop while the database is away fails after the client's time-outs,
  // in parallel with the purge's own wait.
  const size_t out_from = s->StdoutMark();
  HttpResponse drop;
  std::thread dropper([&drop] { drop = Http("GET", "/manage/dropdb"); });

  ASSERT_TRUE(s->WaitForStdout("[GC] ", 20s)) << "no purge; stdout:\n" << s->Stdout();
  EXPECT_TRUE(s->WaitForStderr("GC Failed.\n", 80s)) << s->Stderr();
  dropper.join();
  EXPECT_EQ(drop.status, 500);
  EXPECT_EQ(drop.body, "");
  const std::string out = s->Stdout().substr(out_from);
  const std::regex logged(R"(\| 500 \|.*\| GET      /manage/dropdb\nError #01: \S.*\n)");
  EXPECT_TRUE(std::regex_search(out, logged)) << out;

  // The message alone, and the process carries on serving.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(s->Running());
  EXPECT_EQ(s->Stderr(), "Setup complete.\nServer running at :22132\nGC Failed.\n");
  const std::string metrics = PurgeMetrics();
  EXPECT_EQ(MetricSample(metrics, "pm_purge_last_success"), 0) << metrics;
  EXPECT_EQ(MetricSample(metrics, "pm_purge_last_removed_data_points"), 0) << metrics;
  auto preflight = Http("OPTIONS", "/dsu/count", {{"Origin", "http://client.example"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Max-Age"), "43200");

  // With the database back, the same process answers from it: nothing was removed.
  ASSERT_TRUE(ferretdb().StartAgain());
  auto count = Http("GET", "/dsu/count");
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.body, "2");
  MongoDirect fresh(MongoUri());
  EXPECT_EQ(StoredHeaderIds(fresh), (std::set<std::string>{"marked", "kept"}));
}

}  // namespace
}  // namespace pm::testing
