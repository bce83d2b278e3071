// The covering number each answered change carries: the smallest size of a
// checkpoint that holds it, so that a client can wait for that checkpoint.
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace pm::testing {
namespace {

struct Answered {
  tlog::EntryKind kind;
  std::string id;  // "" for the drop
  uint64_t covering;
};

// Entry covering - 1 is the change answered with covering, so checkpoints
// of that size and larger hold it and none smaller does; voided numbers
// take an index as well, and no two changes share one.
TEST_F(LogTest, EveryAnsweredChangeNamesTheSmallestCheckpointThatCoversIt) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  std::mutex mu;
  std::vector<Answered> answered;
  auto keep = [&](const HttpResponse& r, int status, tlog::EntryKind kind, const std::string& id) {
    EXPECT_EQ(r.status, status) << id << ": " << r.body;
    const auto covering = r.Header("X-Log-Covering-Size");
    ASSERT_TRUE(covering) << id;
    std::lock_guard lock(mu);
    answered.push_back({kind, id, std::stoull(*covering)});
  };
  keep(Http("POST", "/dsu/dataPoints", {}, Point("first", 1)), 201, tlog::EntryKind::kCreate,
       "first");
  ASSERT_TRUE(WaitIntegrated());
  // A number that took no change, as a closed gap leaves it, at the next
  // number the writers would claim.
  auto handle = db::InitMGO(MongoUri(), "pm_covering_unused");
  ASSERT_TRUE(handle) << handle.error().message;
  const db::LogStore store(**handle, log_db_);
  db::LogIntent gap;
  gap.seq = State().next_seq;
  gap.kind = "gap";
  gap.state = "void";
  gap.time = "2026-01-02T03:04:05Z";
  SealAsTheService(gap);
  ASSERT_TRUE(store.InsertIntent(gap));

  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&, k] {
      for (int i = 0; i < 6; ++i) {
        const std::string id = "c" + std::to_string(k) + "-" + std::to_string(i);
        keep(Http("POST", "/dsu/dataPoints", {}, Point(id, 1)), 201, tlog::EntryKind::kCreate, id);
        keep(Http("PUT", "/dsu/dataPoints/" + id, {}, Point(id, 2)), 201,
             tlog::EntryKind::kReplace, id);
        if (i % 2 == 1) {
          keep(Http("DELETE", "/dsu/dataPoints/" + id), 200, tlog::EntryKind::kDelete, id);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  keep(Http("GET", "/manage/dropdb"), 200, tlog::EntryKind::kDrop, "");
  keep(Http("POST", "/dsu/dataPoints", {}, Point("last", 1)), 201, tlog::EntryKind::kCreate,
       "last");
  ExpectLogReplaysToStore();

  const std::vector<tlog::LogEntry> entries = ParsedEntries(Entries());
  ASSERT_EQ(entries.size(), answered.size() + 1) << "every change and the void";
  ASSERT_EQ(entries[1].kind, tlog::EntryKind::kVoid);
  EXPECT_EQ(entries[1].seq, static_cast<uint64_t>(gap.seq));
  std::set<uint64_t> named;
  for (const Answered& a : answered) {
    SCOPED_TRACE(a.id + " answered with " + std::to_string(a.covering));
    ASSERT_GE(a.covering, 1u);
    ASSERT_LE(a.covering, entries.size());
    const tlog::LogEntry& e = entries[a.covering - 1];
    EXPECT_EQ(e.kind, a.kind);
    EXPECT_EQ(e.id.value_or(""), a.id);
    EXPECT_TRUE(named.insert(a.covering).second) << "named by two changes";
  }
}

}  // namespace
}  // namespace pm::testing
