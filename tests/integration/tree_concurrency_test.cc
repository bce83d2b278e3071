// Concurrent writers, and readers beside writers of this process and of
// another one.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tree_fixture.h"

namespace pm::testing {
namespace {

// Sends every target at once, one thread each, and gives the answers in order.
std::vector<HttpResponse> AllAtOnce(const std::vector<std::string>& targets) {
  std::vector<HttpResponse> answers(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = Http("GET", targets[i]); });
  }
  for (auto& t : threads) t.join();
  return answers;
}

TEST_F(TreeTest, ConcurrentWritersLeaveOneCompleteTree) {
  constexpr int kPoints = 40;
  constexpr int kThreads = 8;
  PostPoints(kPoints);

  const auto all_at_once = [](const std::string& target) {
    return AllAtOnce(std::vector<std::string>(kThreads, target));
  };

  for (const HttpResponse& r : all_at_once("/dsu/merkle")) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Rows(), ExpectedRows(Leaves(kPoints)));

  // Every query finds that the leaf count differs; one builds, the others
  // then find its rows.
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/a" + std::to_string(kPoints)).status, 200);
  const std::vector<Row> want = ExpectedRows(Leaves(kPoints - 1));
  const std::string target = "/dsu/merkle/" + Hex(*want.back().node);
  const size_t from = server().StdoutMark();
  for (const HttpResponse& r : all_at_once(target)) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Rows(), want);
  // Wait for all eight log lines, then count the builds among them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto count = [&](const std::string& needle) {
    const std::string out = server().Stdout().substr(from);
    int n = 0;
    for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  };
  while (count(" " + target + "\n") < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count(" " + target + "\n"), kThreads);
  EXPECT_EQ(count("Creating new tree."), 1);
}

// Enough data points that the rows (321) need several batches of a cursor
// (101 documents in the first), so that a drop can fall between two batches
// of a reader.
constexpr int kManyPoints = 160;

// A request and the answer it gets when it runs alone.
struct Expected {
  std::string target;
  int status;
};

// Hash queries for the root (found) and for 64 zeros (not found), and views,
// `per_kind` of each.
std::vector<Expected> QueryMix(const std::string& root, int per_kind) {
  std::vector<Expected> mix;
  for (int i = 0; i < per_kind; ++i) {
    mix.push_back({"/dsu/merkle/" + root, 200});
    mix.push_back({"/dsu/merkle/" + std::string(64, '0'), 404});
    mix.push_back({"/dsu/merkle_view", 200});
  }
  return mix;
}

struct MixCase {
  std::string_view name;
  int points;
  bool clears;  // clears among the requests
  friend void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }
};

class ParallelMixTest : public TreeTest, public ::testing::WithParamInterface<MixCase> {};

// Rebuilds, hash queries, views and (in some cases) clears of one process,
// all at once: each answers as it would alone, a view shows a whole tree or
// nothing, and what stays is the tree or nothing.
TEST_P(ParallelMixTest, EachRequestAnswersAsItWouldAlone) {
  const MixCase& c = GetParam();
  PostPoints(c.points);
  const std::vector<Row> want = ExpectedRows(Leaves(c.points));
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);

  std::vector<Expected> mix = QueryMix(Hex(*want.back().node), 10);
  for (int i = 0; i < 10; ++i) mix.push_back({"/dsu/merkle", 200});
  if (c.clears) {
    for (int i = 0; i < 5; ++i) mix.push_back({"/dsu/merkle_clear", 200});
  }
  std::vector<std::string> targets;
  for (const Expected& e : mix) targets.push_back(e.target);

  for (int round = 0; round < 4; ++round) {
    const std::vector<HttpResponse> answers = AllAtOnce(targets);
    for (size_t i = 0; i < mix.size(); ++i) {
      EXPECT_EQ(answers[i].status, mix[i].status)
          << mix[i].target << " in round " << round << " " << answers[i].error;
      if (mix[i].target != "/dsu/merkle_view" || answers[i].status != 200) continue;
      const std::string count = answers[i].Header("X-Total-Count").value_or("none");
      EXPECT_TRUE(count == std::to_string(want.size()) || (c.clears && count == "0"))
          << "a view saw " << count << " rows in round " << round;
    }
  }
  const std::vector<Row> rows = Rows();
  if (c.clears && rows.empty()) return;
  EXPECT_EQ(rows, want);
}

// Five data points: eleven rows, one batch. kManyPoints: several batches.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelMixTest,
    ::testing::Values(MixCase{"FivePointsWithClears", 5, true},
                      MixCase{"ManyPointsWithoutClears", kManyPoints, false},
                      MixCase{"ManyPointsWithClears", kManyPoints, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The document form of a row, as the service writes it.
pm::db::Bson RowDocument(const Row& r) {
  pm::db::Bson doc;
  const auto binary = [&](const char* key, const std::optional<std::string>& bytes) {
    if (!bytes) return;
    bson_append_binary(doc.get(), key, -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(bytes->data()),
                       static_cast<uint32_t>(bytes->size()));
  };
  BSON_APPEND_UTF8(doc.get(), "user_id", r.user.c_str());
  binary("node", r.node);
  binary("parent", r.parent);
  binary("left", r.left);
  binary("right", r.right);
  return doc;
}

class OtherProcessTest : public TreeTest, public ::testing::WithParamInterface<bool> {};

// Another client of the same database (this test process) drops "trees" in a
// loop and, with the parameter, writes the whole tree over the current data
// points again after each drop, while the service answers hash queries and
// views: each answers as it would alone. Whatever the other process leaves
// at any moment (no rows, a part of the tree, the tree) is a state the
// service may find; it must never pass the other's failures on.
TEST_P(OtherProcessTest, QueriesAndViewsAnswerAsTheyWouldAlone) {
  const bool rewrites = GetParam();
  PostPoints(kManyPoints);
  const std::vector<Row> want = ExpectedRows(Leaves(kManyPoints));
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);

  std::vector<pm::db::Bson> docs;
  for (const Row& r : want) docs.push_back(RowDocument(r));

  std::atomic<bool> done{false};
  std::atomic<int> drops{0};
  std::thread other([&] {
    std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
        mongoc_client_new(MongoUri().c_str()), &mongoc_client_destroy);
    ASSERT_NE(client, nullptr);
    std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)> trees(
        mongoc_client_get_collection(client.get(), "pm", "trees"), &mongoc_collection_destroy);
    // Bounded, in case the requests hang; the adversary's own failures (a
    // drop racing the service's insert) do not matter here.
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      bson_error_t error;
      if (mongoc_collection_drop_with_opts(trees.get(), nullptr, &error)) ++drops;
      if (!rewrites) continue;
      std::unique_ptr<mongoc_bulk_operation_t, decltype(&mongoc_bulk_operation_destroy)> bulk(
          mongoc_collection_create_bulk_operation_with_opts(trees.get(), nullptr),
          &mongoc_bulk_operation_destroy);
      for (const auto& d : docs) mongoc_bulk_operation_insert(bulk.get(), d.get());
      mongoc_bulk_operation_execute(bulk.get(), nullptr, &error);
    }
  });

  const std::vector<Expected> mix = QueryMix(Hex(*want.back().node), 4);
  std::vector<std::string> failures;
  std::mutex failures_mu;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (const Expected& e : mix) {
          const HttpResponse r = Http("GET", e.target);
          if (r.status == e.status) continue;
          std::lock_guard lock(failures_mu);
          failures.push_back(e.target + " answered " + std::to_string(r.status) + " " + r.error);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  other.join();
  EXPECT_GT(drops.load(), 0);
  EXPECT_EQ(failures, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherProcessTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "DropsAndRewrites" : "Drops");
                         });

}  // namespace
}  // namespace pm::testing
