// The back-pressure: while the walk is max_backlog numbers behind the
// claims, a process's writers wait before claiming, and go on once the
// walk moves or their wait's bound passes; no change is lost either way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_world.h"

namespace pm::tlog::testing {
namespace {

// The ids of the points stored, and of the changes published.
std::multiset<std::string> StoredIds(const MemoryDatabase::Data& d) {
  std::multiset<std::string> out;
  for (const records::DataPoint& p : d.points) out.insert("create " + p.Header.ID);
  return out;
}

std::multiset<std::string> PublishedChanges(const MemoryDatabase::Data& d) {
  std::multiset<std::string> out;
  for (const auto& [index, entry] : d.entries) {
    if (d.state && index >= d.state->size) break;
    auto e = ParseEntry(entry.second);
    EXPECT_TRUE(e) << entry.second;
    if (e && e->kind != EntryKind::kVoid) out.insert(Describe(*e));
  }
  return out;
}

// Waits (up to a bound that only a fault reaches) until pred holds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BackPressureTest, WritersWaitWhileTheWalkIsBehindAndGoOnOnceItMoves) {
  World w;
  Process& a = w.Start("A", nullptr, true, [](ChangeLogOptions& o) {
    o.max_backlog = 3;
    o.max_backlog_wait = std::chrono::hours(1);  // only the walk lets them go
  });
  // Three numbers claimed, none walked: the bound is reached.
  for (const char* id : {"a0", "a1", "a2"}) ASSERT_TRUE(a.Create(id)) << id;
  EXPECT_EQ(a.log->ClaimsHeld(), 0);

  std::atomic<int> answered{0};
  std::vector<std::thread> writers;
  for (const char* id : {"b0", "b1", "b2"}) {
    writers.emplace_back([&, id] {
      records::DataPoint dp = Point(id);
      EXPECT_TRUE(a.log->Create(dp)) << id;
      ++answered;
    });
  }
  // (An EXPECT, so that the writers are let go and joined either way.)
  EXPECT_TRUE(Eventually([&] { return a.log->ClaimsHeld() == 1; }));
  // Held before their claims: nothing of them is stored or answered.
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(w.db.Copy().points.size(), 3u);
  EXPECT_EQ(w.db.Copy().intents.size(), 3u);

  // The walk moves: they claim, write and are answered.
  auto walked = a.log->IntegrateOnce();
  EXPECT_EQ(walked.value_or(0), 3u);
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(a.log->ClaimsHeld(), 0);

  w.Settle();
  const MemoryDatabase::Data d = w.db.Copy();
  EXPECT_EQ(d.points.size(), 6u);
  EXPECT_EQ(PublishedChanges(d), StoredIds(d));
}

// The wait is bounded: a writer whose bound passes claims anyway, and its
// change is logged as any other.
TEST(BackPressureTest, AWriterHeldPastItsBoundClaimsAndIsLogged) {
  World w;
  Process& a = w.Start("A", nullptr, true, [](ChangeLogOptions& o) {
    o.max_backlog = 1;
    o.max_backlog_wait = std::chrono::milliseconds(1);
  });
  for (const char* id : {"a0", "a1", "a2"}) ASSERT_TRUE(a.Create(id)) << id;
  EXPECT_EQ(w.db.Copy().points.size(), 3u);
  w.Settle();
  const MemoryDatabase::Data d = w.db.Copy();
  EXPECT_EQ(PublishedChanges(d), StoredIds(d));
  EXPECT_EQ(PublishedChanges(d).size(), 3u);
}

}  // namespace
}  // namespace pm::tlog::testing
