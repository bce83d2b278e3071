// docs/log-failures.md's failure table, one row each, without a database: every
// row sets up its situation on an in-memory store that fails as FerretDB
// does (memory_store.h), with other processes on the same store and a
// clock that moves when told, and then checks what the table says follows:
// the answer, what is stored, what the integrator publishes, and that
// replaying the published entries gives the store. A protocol change adds
// rows.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "failure_table.h"
#include "log_world.h"
#include "tlog/change_digests.h"

namespace pm::tlog::testing {
namespace {

// The rows of integration, the state and the state file.
const std::vector<Row>& IntegrationRows() {
  // Built once, on the first call, and kept for the life of the program, so Rows() can hold a
  // pointer to it.
  static const std::vector<Row> rows = {
      {"a lock removed by hand",
       [](World& w) {
         DeadWriter(w, "a");
         // With the lock gone nobody holds the intent's token, so the create reads as done and is
         // published, although its point never reached the store. That is why this row expects an
         // entry, no points and no matching replay.
         w.db.With([](MemoryDatabase::Data& d) { d.locks.clear(); });
         w.Start("B");
         return Status();
       },
       {.published = {"create a"}, .replays = false}},
      {"an intent stored before lock tokens",
       [](World& w) {
         // Stored by a process of that version, before this one starts (and
         // before MACs: it carries none).
         const MemoryStore old(w.db, "old");
         records::DataPoint dp = Point("a");
         dp.ID = records::ObjectId{{1, 2, 3}};
         EXPECT_TRUE(old.InsertWithId(dp));
         // The intent is built from the record as stored, after the insert, so its digests match
         // what the database holds. Its token, MAC and version stay unset, and no lock is stored
         // under the name it gives.
         w.db.With([&](MemoryDatabase::Data& d) {
           db::LogIntent in;
           in.seq = 1;
           in.kind = "create";
           in.id = "a";
           in.oid = dp.ID->Hex();
           in.after = JsonRecordDigest(d.points.front());
           in.leaf = LeafDigest(d.points.front());
           in.time = "2027-01-01T00:00:00Z";
           in.holder = "old";
           in.lock = "id:a";
           in.state = "pending";
           in.expires_ms = w.NowMs() + 120'000;
           d.intents[1] = in;
         });
         w.Start("A");
         return Status();
       },
       {.points = {"a"}, .published = {"create a"}}},
      {"a version that replaces the token before it settles",
       [](World& w) {
         DeadWriter(w, "a");
         w.db.With([](MemoryDatabase::Data& d) {
           ASSERT_EQ(d.locks.size(), 1u);
           // The lock stays but no longer carries the intent's token, so the create reads as done
           // just as if the lock were gone. Nobody owns the changed lock any more, hence the one
           // lock left.
           d.locks.begin()->second.token = "the old version's";
         });
         w.Start("B");
         return Status();
       },
       {.published = {"create a"}, .replays = false, .locks_left = 1}},
      {"the integrator dies mid-pass",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_TRUE(a.Create("b"));
         // Entries are written before the state moves. A crash at this call leaves both entries
         // stored but not published, and B has to publish them without doubling either.
         w.db.Inject(Hit(Call::kAdvanceState, Fault::kCrash, "A"));
         EXPECT_FALSE(a.log->IntegrateOnce());
         EXPECT_EQ(w.db.Copy().entries.size(), 2u);
         w.Start("B");
         return Status();
       },
       {.points = {"a", "b"}, .published = {"create a", "create b"}}},
      {"the connection drops mid-way through the entries",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_TRUE(a.Create("b"));
         // Only the first of the two entries gets stored, and the state does not move. A later
         // pass has to complete the batch over that leftover.
         w.db.Inject({.call = Call::kInsertEntries, .fault = Fault::kCut, .keep = 1});
         EXPECT_FALSE(a.log->IntegrateOnce());
         EXPECT_EQ(w.db.Copy().entries.size(), 1u);
         return Status();
       },
       {.points = {"a", "b"}, .published = {"create a", "create b"}}},
      {"two integrators at once, one after the other's move",
       [](World& w) {
         Process& a = w.Start("A");
         Process& b = w.Start("B");
         EXPECT_TRUE(a.Create("a"));
         // A stalls past its lease before it moves the state; B moves it first.
         w.db.Inject({.call = Call::kAdvanceState,
                      .fault = Fault::kBefore,
                      .process = "A",
                      .between = [&] {
                        w.clock.Advance(16s);
                        EXPECT_EQ(b.log->IntegrateOnce(), 1u);
                      }});
         // B already moved the state, so A's late move takes no effect and its pass reports 0
         // published, which is not an error.
         EXPECT_EQ(a.log->IntegrateOnce(), 0u);
         return Status();
       },
       {.points = {"a"}, .published = {"create a"}}},
      {"two integrators at once, both reading the old state",
       [](World& w) {
         Process& a = w.Start("A");
         Process& b = w.Start("B");
         EXPECT_TRUE(a.Create("a"));
         // FerretDB's conditional replace is a read and then a write: both win.
         w.db.Inject({.call = Call::kAdvanceState,
                      .fault = Fault::kInterleave,
                      .process = "A",
                      .between = [&] {
                        w.clock.Advance(16s);
                        EXPECT_EQ(b.log->IntegrateOnce(), 1u);
                      }});
         // Both passes report 1, yet the log must hold one entry: each integrator worked from the
         // same old state, so both wrote the same entry at the same index.
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         return Status();
       },
       {.points = {"a"}, .published = {"create a"}}},
      {"the log database unreachable",
       [](World& w) {
         Process& a = w.Start("A");
         // Locks are taken before the data is written, so a change that cannot take its lock must
         // fail without a single insert of a data point.
         w.db.Inject({.call = Call::kInsertLocks, .fault = Fault::kFail, .times = -1});
         return a.Create("a");
       },
       {.fails_with = ErrorCode::kUnavailable, .never = {Call::kInsertEachWithId}}},
      {"the log database restored from an older backup",
       [](World& w) {
         w.KeepStateFile();
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         const MemoryDatabase::Data backup = w.db.Copy();
         EXPECT_TRUE(a.Create("b"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         // Only the log's part goes back. The points are moved out first because the assignment
         // would put the backup's points in their place, and "b", created after the backup, would
         // be lost from the store.
         w.db.With([&](MemoryDatabase::Data& d) {
           std::vector<records::DataPoint> points = std::move(d.points);
           d = backup;
           d.points = std::move(points);
         });
         EXPECT_FALSE(a.log->IntegrateOnce());
         return a.Create("c");  // still logged, not integrated
       },
       {.points = {"a", "b", "c"},
        .published = {"create a"},
        .replays = false,
        .errors_have = "restored from an older backup or altered",
        .served = false}},
      {"the log database restored under the process that signed the later checkpoint",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         const MemoryDatabase::Data backup = w.db.Copy();
         EXPECT_TRUE(a.Create("b"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         w.db.With([&](MemoryDatabase::Data& d) {
           std::vector<records::DataPoint> points = std::move(d.points);
           d = backup;
           d.points = std::move(points);
         });
         return Status();
       },
       // No state file: the process remembers what it signed.
       {.points = {"a", "b"},
        .published = {"create a"},
        .replays = false,
        .errors_have = "holds the checkpoint of size 1, older than the one of size 2 this "
                       "process served or signed",
        .served = false}},
      {"the state file missing",
       [](World& w) {
         Process& a = w.Start("A");
         EXPECT_TRUE(a.Create("a"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         const MemoryDatabase::Data backup = w.db.Copy();
         EXPECT_TRUE(a.Create("b"));
         EXPECT_EQ(a.log->IntegrateOnce(), 1u);
         // A has to be gone before the restore: it remembers the checkpoint of size 2 and would
         // report the one of size 1. B starts with no such memory.
         w.db.Kill("A");
         w.db.With([&](MemoryDatabase::Data& d) {
           std::vector<records::DataPoint> points = std::move(d.points);
           d = backup;
           d.points = std::move(points);
         });
         w.Start("B");
         return Status();
       },
       // A process that never saw the later checkpoint has nothing to
       // compare with.
       {.points = {"a", "b"}, .published = {"create a"}, .replays = false}},
      {"no signing key",
       [](World& w) {
         // Set before the start, so that A runs without a key from the beginning. Its create is
         // still published as an entry, but no signed checkpoint can be served.
         w.signing = false;
         return w.Start("A").Create("a");
       },
       {.points = {"a"}, .published = {"create a"}, .served = false}},
  };
  return rows;
}

std::vector<Row> Rows() {
  std::vector<Row> all = WriteRows();
  // The pointers avoid copying each list twice. They stay valid because these three functions
  // return static vectors.
  for (const std::vector<Row>* rest : {&IntegrationRows(), &BaselineRows(), &TrustRows()}) {
    all.insert(all.end(), rest->begin(), rest->end());
  }
  return all;
}

class FailureTable : public ::testing::TestWithParam<Row> {};

// Runs one row in a World of its own, so no row sees another's store or clock. It makes the
// change, lets the log settle, then takes one copy of the database and compares points, entries,
// replay and locks with that copy.
TEST_P(FailureTable, FollowsAsDocumented) {
  const Row& row = GetParam();
  const Expected& want = row.expected;
  World w;
  const Status answer = row.act(w);
  if (want.fails_with) {
    // Stops here on an unexpected success, since the next line reads an error that would not
    // exist.
    ASSERT_FALSE(answer) << "the change succeeded";
    EXPECT_EQ(answer.error().code, *want.fails_with) << answer.error().message;
  } else {
    EXPECT_TRUE(answer) << answer.error().message;
  }
  // Must come before the copy: several rows end without an integration pass of their own and still
  // expect their entries to be published.
  w.Settle();

  const MemoryDatabase::Data d = w.db.Copy();
  std::vector<std::string> points;
  std::map<std::string, std::string> stored;  // header id -> record digest
  std::map<std::string, std::string> json_to_canonical;
  for (const records::DataPoint& p : d.points) {
    points.push_back(p.Header.ID);
    // The fallback is not a hex digest, so a record that cannot be digested shows up as a failed
    // replay.
    stored[p.Header.ID] = RecordDigest(p).value_or("unstorable");
    // A version 1 entry digests the JSON form; read it as the record's.
    json_to_canonical[JsonRecordDigest(p)] = stored[p.Header.ID];
  }
  EXPECT_EQ(points, want.points);

  std::vector<std::string> published;
  std::map<std::string, std::string> replayed;
  for (const auto& [index, entry] : d.entries) {
    // Stopping at the first such index relies on ascending order. With a state of size 1 and
    // entries 0 and 1, entry 0 is read and entry 1 ends the loop. Without a state, every stored
    // entry is read.
    if (d.state && index >= d.state->size) break;  // written, not published
    auto e = ParseEntry(entry.second);
    ASSERT_TRUE(e) << entry.second;
    published.push_back(Describe(*e));
    std::string after = e->after ? codec::HexEncode(*e->after) : "";
    // Only digests of records now in the store can be translated. An older one, since replaced,
    // stays as it is, which does no harm because a later entry overwrites it.
    if (e->version == 1 && json_to_canonical.contains(after)) after = json_to_canonical[after];
    switch (e->kind) {
      case EntryKind::kCreate:
      case EntryKind::kBaseline: replayed[*e->id] = after; break;
      case EntryKind::kReplace:
        // A replace may rename. From "a" to "b", "a" is dropped and "b" gets the new digest;
        // without the erase the replay would keep both.
        replayed.erase(*e->id);
        replayed[e->to ? *e->to : *e->id] = after;
        break;
      case EntryKind::kDelete: replayed.erase(*e->id); break;
      case EntryKind::kVoid: break;  // a number that took no change
      case EntryKind::kHead: break;  // nobody's change
      default: replayed.clear();
    }
  }
  EXPECT_EQ(published, want.published);
  // Catches a state that claims more than is stored: with size 3 and two entries the loop above
  // would simply run out and the published list could still look right.
  EXPECT_EQ(d.state ? d.state->size : 0, static_cast<int64_t>(want.published.size()));
  if (want.replays) {
    EXPECT_EQ(replayed, stored);
  }
  EXPECT_EQ(d.locks.size(), want.locks_left);
  for (Call call : want.never) EXPECT_EQ(w.db.Calls(call), 0) << int(call);
  // A row that names no error text demands complete silence, so an unexpected line on standard
  // error fails it.
  if (want.errors_have.empty()) {
    EXPECT_EQ(w.Errors(), "");
  } else {
    EXPECT_NE(w.Errors().find(want.errors_have), std::string::npos) << w.Errors();
  }
  for (auto& p : w.processes) {
    // A crashed or killed process is cut off from the store, so what it would serve says nothing
    // about the row.
    if (w.db.CutOff(p->name)) continue;
    EXPECT_EQ(p->log->Reader().LatestCheckpoint().has_value(), want.served) << p->name;
  }
}

// gtest allows only letters, digits and underscores here, so "no signing key" becomes
// "no_signing_key". Names must still differ after that, not just in their punctuation. The cast is
// needed because isalnum is undefined for negative char values.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureTable, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
}  // namespace pm::tlog::testing
