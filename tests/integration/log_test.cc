// The change log's write side against a live service: every change becomes
// one entry, the log replays to the store, checkpoints stay consistent
// through kills and restarts and with several processes appending, a
// restored older log database is refused, and the purge logs each point.
//
// The check of a log (ExpectLogReplaysToStore) reads the log database
// directly: entries by index, checkpoints, and the store's documents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "replacing_writers.h"

namespace pm::testing {
namespace {

// The claims of one process go in one ordered insert: what lands before a
// number another process took keeps its numbers, the rest is claimed above
// the highest stored, and no intent is stored twice or leaves a hole.
TEST_F(LogTest, GroupedClaimsStepOverTakenNumbersWithoutHolesOrRepeats) {
  auto db = db::InitMGO(MongoUri(), "pm_claims_unused");
  ASSERT_TRUE(db) << db.error().message;
  const db::LogStore store(**db, log_db_);
  db::LogIntent taken;
  taken.seq = 3;
  taken.kind = "create";
  taken.oid = "other";
  taken.state = "pending";
  ASSERT_TRUE(store.InsertIntent(taken));
  std::vector<db::LogIntent> mine(4);
  std::vector<db::LogIntent*> claims;
  for (size_t i = 0; i < mine.size(); ++i) {
    mine[i].kind = "create";
    mine[i].oid = "mine" + std::to_string(i);
    mine[i].state = "pending";
    claims.push_back(&mine[i]);
  }
  const std::vector<Result<int64_t>> claimed = store.ClaimIntents(claims, 0, [](db::LogIntent&) {});
  ASSERT_EQ(claimed.size(), 4u);
  const std::vector<int64_t> expected = {1, 2, 4, 5};
  for (size_t i = 0; i < claimed.size(); ++i) {
    ASSERT_TRUE(claimed[i]) << i;
    EXPECT_EQ(*claimed[i], expected[i]) << i;
  }
  std::map<int64_t, std::string> stored;
  for (const auto& d : AllIntents(MongoUri(), log_db_)) {
    EXPECT_TRUE(stored.emplace(IntegerField(d.get(), "_id"), TextField(d.get(), "oid")).second);
  }
  const std::map<int64_t, std::string> want = {
      {1, "mine0"}, {2, "mine1"}, {3, "other"}, {4, "mine2"}, {5, "mine3"}};
  EXPECT_EQ(stored, want);
}

// The cosigned checkpoint the lease holder shares: a larger one replaces
// it, a smaller one (a holder that lost the lease meanwhile) leaves it, and
// the alarms are replaced whole, empty included.
TEST_F(LogTest, TheSharedCosignedCheckpointNeverGoesBack) {
  auto db = db::InitMGO(MongoUri(), "pm_witnessed_unused");
  ASSERT_TRUE(db) << db.error().message;
  const db::LogStore store(**db, log_db_);
  auto none = store.GetWitnessed();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->size, std::nullopt);
  EXPECT_TRUE(none->alarms.empty());
  ASSERT_TRUE(store.PutCosigned(10, "ten"));
  ASSERT_TRUE(store.PutCosigned(12, "twelve"));
  ASSERT_TRUE(store.PutCosigned(11, "eleven"));
  EXPECT_EQ(store.GetWitnessed().value().note, "twelve");
  ASSERT_TRUE(store.PutCosigned(12, "twelve, fresher"));
  ASSERT_TRUE(store.PutWitnessAlarms({"w1 refuses", "w2 refuses"}));
  auto got = store.GetWitnessed();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size, 12);
  EXPECT_EQ(got->note, "twelve, fresher");
  EXPECT_EQ(got->alarms, (std::vector<std::string>{"w1 refuses", "w2 refuses"}));
  ASSERT_TRUE(store.PutWitnessAlarms({}));
  EXPECT_TRUE(store.GetWitnessed().value().alarms.empty());
}

// An intent is decided by its settle, or by its lock: one whose token is
// no longer held and that has no settle is done (its writer lets the lock
// go unsettled only after the data write succeeded), one still held is
// pending, and an intent stored before tokens waits for its settle.
TEST_F(LogTest, AnIntentIsDecidedByItsSettleOrItsLocksRelease) {
  auto db = db::InitMGO(MongoUri(), "pm_decided_unused");
  ASSERT_TRUE(db) << db.error().message;
  const db::LogStore store(**db, log_db_);
  struct Case {
    const char* token;  // "" for an intent stored before tokens
    bool lock_held;
    const char* settle;  // "" for none
    const char* want;
  };
  const std::vector<Case> cases = {
      {"t1", true, "", "pending"},  {"t2", false, "", "done"},
      {"t3", false, "void", "void"}, {"t4", true, "void", "void"},
      {"t5", true, "done", "done"},  {"", false, "", "pending"},
  };
  const int64_t later = 4'000'000'000'000;
  for (size_t i = 0; i < cases.size(); ++i) {
    db::LogIntent in;
    in.seq = static_cast<int64_t>(i) + 1;
    in.kind = "create";
    in.lock = "id:" + std::to_string(i);
    in.token = cases[i].token;
    in.state = "pending";
    ASSERT_TRUE(store.InsertIntent(in));
    if (cases[i].lock_held) {
      ASSERT_TRUE(store.InsertLocks({{in.lock, in.token, later}}, "someone").front());
    }
    if (*cases[i].settle != '\0') {
      ASSERT_TRUE(store.SettleIntent(in.seq, cases[i].settle, ""));
    }
  }
  // A lock of the same key taken over since holds another token: released.
  ASSERT_TRUE(store.InsertLocks({{"id:1", "t2-taken-over", later}}, "someone").front());
  auto intents = store.IntentsFrom(1, 100);
  ASSERT_TRUE(intents) << intents.error().message;
  ASSERT_EQ(intents->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*intents)[i].state, cases[i].want) << "case " << i;
  }
  // A take-over recovers only what was written under the token it replaces.
  auto pending = store.PendingUnder("id:0", "t1");
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().seq, 1);
  auto released = store.PendingUnder("id:1", "t2-taken-over");
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_TRUE(released->empty());
}

// The batched writes of the requests of one process: every settle and lock
// of a batch gets its own outcome, one that meets a taken key leaves the
// others in (the first settle stands), and the batched unlock removes only
// locks that still hold the token they were taken with.
TEST_F(LogTest, BatchedSettlesLocksAndUnlocksEachKeepTheirOwnOutcome) {
  auto db = db::InitMGO(MongoUri(), "pm_batches_unused");
  ASSERT_TRUE(db) << db.error().message;
  const db::LogStore store(**db, log_db_);

  auto first = store.SettleIntent(2, "void", "");
  ASSERT_TRUE(first && *first);
  const std::vector<Result<bool>> settled =
      store.SettleIntents({{1, "done", ""}, {2, "done", ""}, {3, "done", ""}});
  ASSERT_EQ(settled.size(), 3u);
  // Inserted, settled already (false), inserted.
  const std::vector<bool> want_inserted = {true, false, true};
  for (size_t i = 0; i < settled.size(); ++i) {
    ASSERT_TRUE(settled[i]) << i << ": " << settled[i].error().message;
    EXPECT_EQ(*settled[i], want_inserted[i]) << i;
  }
  std::map<int64_t, std::string> settles;
  for (const auto& d : FindAll(MongoUri(), log_db_, "settles")) {
    settles[IntegerField(d.get(), "_id")] = TextField(d.get(), "state");
  }
  const std::map<int64_t, std::string> want_settles = {{1, "done"}, {2, "void"}, {3, "done"}};
  EXPECT_EQ(settles, want_settles);

  const int64_t later = 4'000'000'000'000;
  ASSERT_TRUE(store.InsertLocks({{"id:b", "other", later}}, "someone").front());
  const std::vector<Status> locked = store.InsertLocks(
      {{"id:a", "ta", later}, {"id:b", "tb", later}, {"id:c", "tc", later}}, "me");
  ASSERT_EQ(locked.size(), 3u);
  EXPECT_TRUE(locked[0]);
  ASSERT_FALSE(locked[1]);
  EXPECT_EQ(locked[1].error().code, ErrorCode::kAlreadyExists);
  EXPECT_TRUE(locked[2]);

  // id:b is not ours (another token): it stays; id:a and id:c go.
  ASSERT_TRUE(store.UnlockAll({{"id:a", "ta"}, {"id:b", "tb"}, {"id:c", "tc"}}));
  std::map<std::string, std::string> locks;
  for (const auto& d : FindAll(MongoUri(), log_db_, "locks")) {
    locks[TextField(d.get(), "_id")] = TextField(d.get(), "token");
  }
  const std::map<std::string, std::string> want_locks = {{"id:b", "other"}};
  EXPECT_EQ(locks, want_locks);
}

TEST_F(LogTest, EachAcknowledgedChangeIsOneEntryAndRefusalsNone) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("b", 2, 0, R"({"x":1})")).status, 201);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/a", {}, Point("a", 3, 0, R"({"y":[1,2]})")).status, 201);
  const auto got = Http("GET", "/dsu/dataPoints/a");
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/b").status, 200);
  // Refused: nothing to replace or delete, a body that does not bind.
  EXPECT_EQ(Http("PUT", "/dsu/dataPoints/none", {}, Point("none", 1)).status, 500);
  EXPECT_EQ(Http("DELETE", "/dsu/dataPoints/none").status, 500);
  EXPECT_EQ(Http("POST", "/dsu/dataPoints", {}, "{").status, 400);
  ExpectLogReplaysToStore();

  const auto entries = ParsedEntries(Entries());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].kind, tlog::EntryKind::kCreate);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_FALSE(entries[0].before);
  EXPECT_EQ(entries[2].kind, tlog::EntryKind::kReplace);
  EXPECT_EQ(entries[3].kind, tlog::EntryKind::kDelete);
  EXPECT_EQ(entries[3].id, "b");
  EXPECT_FALSE(entries[3].after);
  // The digest is of the record's canonical bytes, which the read route's
  // answer gives (docs/log.md); the entry names its ObjectId and instant.
  EXPECT_EQ(codec::HexEncode(entries[2].after.value_or("")), CanonicalDigest(got.body));
  const auto got_point = records::BindDataPoint(got.body);
  ASSERT_TRUE(got_point);
  EXPECT_EQ(entries[2].version, 2);
  EXPECT_EQ(entries[2].oid, got_point->ID->Hex());
  EXPECT_EQ(entries[2].created, got_point->Header.CreationDateTime.UnixMillis());
  EXPECT_EQ(entries[2].before, entries[0].after);
  // The leaf hash of the tree: its leaf text for id "a", sequence 3.
  EXPECT_EQ(entries[2].leaf,
            merkle::Sha256(R"({"header":{"id":"a","additional_properties":{"sequence_id":3}}})"));
  EXPECT_EQ(entries[3].leaf,
            merkle::Sha256(R"({"header":{"id":"b","additional_properties":{"sequence_id":2}}})"));
}

TEST_F(LogTest, DropIsOneEntryAndTheLogSurvivesIt) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  const auto dropped = Http("GET", "/manage/dropdb");
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.body, "\"Success!\"");
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("c", 1)).status, 201);
  ExpectLogReplaysToStore();
  const auto entries = ParsedEntries(Entries());
  // The create, the drop and the later create. The first entry stays although its record is gone,
  // because a drop empties the store and not the log.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].kind, tlog::EntryKind::kDrop);
  EXPECT_FALSE(entries[1].id);
}

TEST_F(LogTest, HeadCarriesTheLogSize) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("b", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  const auto head = Http("GET", "/dsu/merkle_head");
  ASSERT_EQ(head.status, 200);
  EXPECT_NE(head.body.find("\nlog 2\n"), std::string::npos) << head.body;
  // The log route serves the checkpoint the log database holds.
  const auto checkpoint = Http("GET", "/dsu/log/checkpoint");
  ASSERT_EQ(checkpoint.status, 200);
  // Compared byte for byte, signatures included, which holds because WaitIntegrated has returned
  // and no further change is under way.
  EXPECT_EQ(checkpoint.body, State().checkpoint);
  EXPECT_TRUE(checkpoint.body.starts_with(std::string(kOrigin) + "\n2\n")) << checkpoint.body;
}

TEST_F(LogTest, PurgeLogsOneDeletePerRemovedPoint) {
  // Puts the server's local midnight 4 seconds ahead, so the midnight purge runs during the test.
  // The same zone is passed to the replay check, since the digests depend on it.
  const std::string zone = ZoneWithMidnightAt(std::time(nullptr) + 4);
  auto s = StartLogged({{"TZ", zone}});
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("keep", 1)).status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("gone-1", 2, 1)).status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("gone-2", 3, 1)).status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("gone-2", 4, 1)).status, 201);
  ASSERT_TRUE(s->WaitForStdout("Cleaning...", 15s));
  // The "Cleaning..." line marks the start of the purge, so the removals themselves are awaited by
  // polling until just "keep" is left.
  const auto deadline = Clock::now() + 20s;
  while (db().Count("dataPoints") != 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(db().Count("dataPoints"), 1);
  ExpectLogReplaysToStore(zone);
  std::multiset<std::string> deleted;
  for (const auto& e : ParsedEntries(Entries())) {
    if (e.kind == tlog::EntryKind::kDelete) deleted.insert(e.id.value_or(""));
  }
  // A multiset, because "gone-2" was stored twice and each stored copy needs its own delete entry.
  EXPECT_EQ(deleted, (std::multiset<std::string>{"gone-1", "gone-2", "gone-2"}));
}

TEST_F(LogTest, RestoredOlderLogDatabaseStopsTheLogButNotTheStore) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, 1)).status, 201);
  }
  ASSERT_TRUE(WaitIntegrated());
  // The backup: every collection of the log database as it is now.
  const std::vector<std::string> collections = CollectionNames(MongoUri(), log_db_);
  std::map<std::string, std::vector<db::Bson>> backup;
  for (const std::string& c : collections) backup[c] = FindAll(MongoUri(), log_db_, c.c_str());
  for (const char* id : {"d", "e"}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, 1)).status, 201);
  }
  ASSERT_TRUE(WaitIntegrated());
  // The state file is written just after the database's checkpoint.
  const auto deadline = Clock::now() + 10s;
  auto file_size = [&] {
    std::ifstream in(state_dir_ + "/log-checkpoint");
    std::string origin, size;
    std::getline(in, origin);
    std::getline(in, size);
    return size;
  };
  while (file_size() != "5" && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(file_size(), "5");
  s.reset();  // killed
  DropDatabase(MongoUri(), log_db_);
  for (const std::string& c : collections) InsertAll(MongoUri(), log_db_, c.c_str(), backup[c]);

  s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForStderr("Restore the latest backup of " + log_db_, 40s)) << s->Stderr();
  const LogState before = State();
  EXPECT_EQ(before.size, 3);
  // The store serves on; no head is signed over the log's tree, which it
  // cannot vouch for now.
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("f", 1)).status, 201);
  const auto head = Http("GET", "/dsu/merkle_head");
  EXPECT_EQ(head.status, 503);
  EXPECT_TRUE(head.body.starts_with("\"the log database " + log_db_)) << head.body;
  const auto checkpoint = Http("GET", "/dsu/log/checkpoint");
  EXPECT_EQ(checkpoint.status, 503);
  EXPECT_TRUE(checkpoint.body.starts_with("\"the log database " + log_db_)) << checkpoint.body;
  // Nothing is signed over the older database.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(State().checkpoint, before.checkpoint);
  EXPECT_EQ(FindAll(MongoUri(), log_db_, "checkpoints").size(), backup["checkpoints"].size());
}

// Random creates, replaces (setting and clearing the purge mark), deletes
// and the odd drop from several clients, over a small set of ids.
void Count(std::atomic<int>* succeeded, int status) {
  if (status == 200 || status == 201) ++*succeeded;
}

// Counts the changes answered with success into *succeeded.
void RandomTraffic(uint32_t seed, uint16_t port, const std::atomic<bool>& stop,
                   std::atomic<int>* succeeded) {
  std::mt19937 rng(seed);
  const std::vector<std::string> ids = {"k0", "k1", "k2", "k3", "k4", "k5"};
  while (!stop.load()) {
    const std::string& id = ids[rng() % ids.size()];
    // Out of 40 values, 0 to 14 create, 15 to 27 replace, 28 to 38 delete and 39 drops everything.
    // The drop is kept rare so that records live long enough to be replaced and deleted.
    const int op = static_cast<int>(rng() % 40);
    const auto seq = static_cast<int64_t>(rng() % 1000);
    if (op < 15) {
      Count(succeeded, TryHttp("POST", "/dsu/dataPoints", Point(id, seq, rng() % 3 == 0 ? 1 : 0), port));
    } else if (op < 28) {
      Count(succeeded, TryHttp("PUT", "/dsu/dataPoints/" + id,
                    Point(id, seq, rng() % 3 == 0 ? 1 : 0, R"({"v":)" + std::to_string(seq) + "}"),
                    port));
    } else if (op < 39) {
      Count(succeeded, TryHttp("DELETE", "/dsu/dataPoints/" + id, "", port));
    } else {
      Count(succeeded, TryHttp("GET", "/manage/dropdb", "", port));
    }
  }
}

// A database that goes away mid-change leaves changes whose outcome the
// service cannot know until it answers again (a claim or a write that got
// no answer, an unlock that failed). Their ids are writable again soon
// after it is back, not only once their locks lapse two minutes later, and
// the log still replays to the store.
TEST_F(LogTest, AnOutageLeavesNoIdLockedOnceTheDatabaseAnswersAgain) {
  auto s = PmServer::Start(MongoUri() + "?serverSelectionTimeoutMS=1000", LogEnv());
  ASSERT_TRUE(s);
  constexpr int kIds = 8;
  ReplacingWriters writers("o", kIds);
  ASSERT_TRUE(writers.Start());
  std::this_thread::sleep_for(1500ms);
  ferretdb().Stop();  // every id has a change under way
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(ferretdb().StartAgain());
  const auto back = Clock::now();
  writers.Stop();
  std::printf("writers done %lld ms after the restart\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(writers.Replace(i, 1000), 201) << writers.Id(i);
  ExpectLogReplaysToStore();
}

TEST_F(LogTest, KillsAtRandomPointsLeaveALogThatReplaysToTheStore) {
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  // Prints the seed with any failure. It fixes the choice of requests and delays, though not how
  // the threads and the kill fall in time.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // One zone for every round (the records' JSON, and so their digests,
  // follow the zone), whose midnight, and so a purge, comes a few rounds in.
  const std::string zone = ZoneWithMidnightAt(std::time(nullptr) + 6);
  for (int round = 0; round < 6; ++round) {
    auto s = StartLogged({{"TZ", zone}});
    ASSERT_TRUE(s);
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> clients;
    // Three clients with seeds of their own share the flag and the counter. Thread arguments are
    // copied, and an atomic cannot be, hence std::cref and the pointer.
    for (int c = 0; c < 3; ++c) clients.emplace_back(RandomTraffic, rng(), kServicePort, std::cref(stop), &succeeded);
    // Between 500 and 2999 ms, so six rounds last from about 3 to 18 seconds, besides the time
    // taken by starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 2500));
    // The kill comes before stop is set, so that it hits a server with requests in flight. Clients
    // then get 0 from TryHttp until they see the flag, and they are joined before the locals they
    // refer to go away.
    s->Kill();  // mid-request, mid-integration, wherever it is
    stop = true;
    for (auto& t : clients) t.join();
  }
  // A last server without traffic has to settle and integrate whatever the killed ones left half
  // done before the replay can match the store.
  auto s = StartLogged({{"TZ", zone}});
  ASSERT_TRUE(s);
  ExpectLogReplaysToStore(zone);
}

TEST_F(LogTest, SeveralProcessesAppendToOneLog) {
  auto first = StartLogged();
  ASSERT_TRUE(first);
  std::vector<std::unique_ptr<Subprocess>> others;
  // 22133 is the first server's metrics listener; the others have none.
  const std::vector<uint16_t> ports = {kServicePort, 22140, 22141};
  for (size_t i = 1; i < ports.size(); ++i) {
    // The further processes share the key and the log database with the first, but each gets its
    // own port and state directory.
    EnvList env = LogEnv({{"PM_MONGODB_URI", MongoUri()},
                          {"PM_HTTP_PORT", std::to_string(ports[i])},
                          {"PM_METRICS_ADDR", ""},
                          {"PM_STATE_DIR", TempDir()}});
    auto p = Subprocess::Spawn({PM_SERVER_PATH}, std::move(env));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForStderr("Server running at :" + std::to_string(ports[i]), 20s));
    // The line comes just before the socket listens.
    const auto deadline = Clock::now() + 10s;
    while (!CanConnect(ports[i]) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(CanConnect(ports[i])) << ports[i];
    others.push_back(std::move(p));
  }
  // Creates of distinct ids through every process at once all succeed:
  // the sequence numbers they claim never collide.
  {
    std::atomic<int> created{0};
    std::vector<std::thread> creators;
    for (uint16_t port : ports) {
      for (int c = 0; c < 2; ++c) {
        // The port and c are captured by value because the loops move on while the threads run;
        // created outlives them through the join below.
        creators.emplace_back([&created, port, c] {
          for (int i = 0; i < 15; ++i) {
            const std::string id = "c" + std::to_string(port) + "-" + std::to_string(c) + "-" +
                                   std::to_string(i);
            if (TryHttp("POST", "/dsu/dataPoints", Point(id, i), port) == 201) ++created;
          }
        });
      }
    }
    for (auto& t : creators) t.join();
    // 3 processes times 2 threads times 15 creates make 90, all with different ids, so any refusal
    // points to the claiming of sequence numbers.
    EXPECT_EQ(created.load(), 90);
  }
  std::atomic<bool> stop{false};
  // Built at its full size, since atomics can be neither copied nor moved and the vector could not
  // grow later.
  std::vector<std::atomic<int>> succeeded(ports.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < ports.size(); ++i) {
    for (int c = 0; c < 2; ++c) {
      clients.emplace_back(RandomTraffic, static_cast<uint32_t>(ports[i] * 7 + c), ports[i],
                           std::cref(stop), &succeeded[i]);
    }
  }
  std::this_thread::sleep_for(4s);
  stop = true;
  for (auto& t : clients) t.join();
  // Checked before the replay, so that a process that died under the traffic is reported with its
  // error output and not as a log that fails to catch up.
  for (auto& p : others) ASSERT_TRUE(p->Running()) << p->Stderr();
  // Every process changed the store.
  for (size_t i = 0; i < ports.size(); ++i) EXPECT_GT(succeeded[i].load(), 0) << ports[i];
  ExpectLogReplaysToStore();
}

}  // namespace
}  // namespace pm::testing
