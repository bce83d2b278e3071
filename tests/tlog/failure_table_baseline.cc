// The failure table's rows of a log started over a store that already holds
// data points (failure_table.h): the baseline it records first, and what a
// writer that dies half way through it leaves.
#include <string>
#include <vector>

#include "db/data_point_store.h"
#include "failure_table.h"

namespace pm::tlog::testing {
namespace {

// More than one batch of the baseline's reads and claims (100).
constexpr int kStored = 150;

std::string StoredId(int i) { return "p" + std::to_string(i); }

// Points written while no log ran: in the store, in no entry.
void StoreWithoutLog(World& w) {
  w.db.With([](MemoryDatabase::Data& d) {
    for (int i = 0; i < kStored; ++i) {
      records::DataPoint dp = Point(StoredId(i), i);
      dp.ID = records::ObjectId{};
      dp.ID->bytes[10] = static_cast<uint8_t>(i / 256);
      dp.ID->bytes[11] = static_cast<uint8_t>(i % 256);
      d.points.push_back(db::DataPointStore::AsStored(dp).value());
    }
  });
}

std::vector<std::string> StoredIds(int from = 0) {
  std::vector<std::string> ids;
  for (int i = from; i < kStored; ++i) ids.push_back(StoredId(i));
  return ids;
}

std::vector<std::string> Baselines() {
  std::vector<std::string> out;
  for (const std::string& id : StoredIds()) out.push_back("baseline " + id);
  return out;
}

template <typename... More>
std::vector<std::string> Join(std::vector<std::string> first, const More&... more) {
  (first.insert(first.end(), more.begin(), more.end()), ...);
  return first;
}

}  // namespace

const std::vector<Row>& BaselineRows() {
  static const std::vector<Row> rows = {
      {"a log started over a store written without it",
       [](World& w) {
         StoreWithoutLog(w);
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Replace("p0", 2));
         EXPECT_TRUE(a.Delete("p1"));
         return a.Create("new");
       },
       {.points = Join(std::vector<std::string>{"p0"}, StoredIds(2), std::vector<std::string>{"new"}),
        .published = Join(Baselines(), std::vector<std::string>{"replace p0", "delete p1", "create new"}),
        // Read in batches: no record is read alone.
        .never = {Call::kGetByObjectId, Call::kGetByObjectIds},
        .errors_have = "the store's 150 data points are recorded as the log's baseline"}},
      {"the writer dies half way through the baseline",
       [](World& w) {
         StoreWithoutLog(w);
         // Cut off at its second batch's claim: the first batch's intents
         // stay pending under the baseline's lock.
         w.db.Inject({.call = Call::kClaimIntents, .fault = Fault::kCrash, .process = "A", .skip = 1});
         w.Start("A", nullptr, false);
         EXPECT_EQ(w.db.Copy().intents.size(), 100u);
         // The next start waits out the dead writer's heartbeat, voids what
         // it claimed and records the store again.
         return w.Start("B").Create("new");
       },
       {.points = Join(StoredIds(), std::vector<std::string>{"new"}),
        .published = Join(std::vector<std::string>(100, "void"), Baselines(),
                          std::vector<std::string>{"create new"}),
        .never = {Call::kGetByObjectId, Call::kGetByObjectIds},
        .errors_have = "left unfinished is voided and recorded again"}},
  };
  return rows;
}

}  // namespace pm::tlog::testing
