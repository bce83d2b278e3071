// What one request can do to the change log's history: a change whose
// entry the log could not hold is refused before anything is stored, and
// one stored by an older version is published as a void without stopping
// the log; an
// id that is not UTF-8 takes no lock; a replace that moves a record to
// another header id is logged as a change of both ids.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace pm::testing {
namespace {

// The header id of the stored point with header id from becomes to, as a
// writer's data write would make it.
void MoveByHand(const std::string& uri, const char* from, const char* to) {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> c(
      mongoc_client_get_collection(client.get(), "pm", "dataPoints"));
  db::Bson filter(BCON_NEW("header.id", BCON_UTF8(from)));
  db::Bson update(BCON_NEW("$set", "{", "header.id", BCON_UTF8(to), "}"));
  bson_error_t error;
  EXPECT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr,
                                           &error))
      << error.message;
}

// A lock of a dead holder, as it left it.
db::Bson DeadLock(const std::string& key, const std::string& token) {
  const int64_t expires = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          120'000;
  return db::Bson(BCON_NEW("_id", BCON_UTF8(key.c_str()), "holder", BCON_UTF8("dead-mover"),
                           "token", BCON_UTF8(token.c_str()), "expires", BCON_DATE_TIME(expires)));
}

// The longest header id whose entry fits a bundle, as plain letters.
size_t LongestPlainId() { return tlog::kMaxBundledEntry - tlog::LargestEntrySize(""); }

TEST_F(LogTest, AChangeWhoseEntryCouldNotFitIsRefusedBeforeItIsStored) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("short", 1)).status, 201);
  const size_t longest = LongestPlainId();
  struct Case {
    std::string id;
    int status;
  };
  const std::vector<Case> creates = {
      {std::string(longest, 'a'), 201},
      {std::string(longest + 1, 'b'), 413},
      {std::string(10'900, '<'), 413},         // each written \u003c: 65 400 bytes
      {std::string(longest / 6, '<'), 201},    // the same bound, escapes counted
      {std::string(65'330, 'c'), 413},
  };
  int stored = 1;
  for (const Case& c : creates) {
    const auto r = Http("POST", "/dsu/dataPoints", {}, Point(c.id, 2));
    EXPECT_EQ(r.status, c.status) << c.id.size() << " x " << c.id[0];
    if (r.status == 413) {
      EXPECT_TRUE(r.body.starts_with("\"header id too long for the change log")) << r.body;
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
    if (r.status == 201) ++stored;
  }
  // A replace that would move "short" to an id the entry cannot hold with
  // it, and a delete of an id no entry could name.
  EXPECT_EQ(Http("PUT", "/dsu/dataPoints/short", {}, Point(std::string(longest, 'd'), 3)).status, 413);
  EXPECT_EQ(Http("PUT", "/dsu/dataPoints/short", {}, Point("short", 4)).status, 201);
  EXPECT_EQ(db().Count("dataPoints"), stored);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.additional_properties.sequence_id":4})"), 1);
  // Every acknowledged change is published, the longest ones included.
  ExpectLogReplaysToStore();
  EXPECT_EQ(Entries().size(), static_cast<size_t>(stored + 1));
}

// An intent a version without the bound stored, whose entry no bundle can
// hold, is walked past with a line saying so; the changes after it are
// published.
TEST_F(LogTest, AnIntentThatCannotBeAnEntryDoesNotStopTheLog) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("before", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  auto handle = db::InitMGO(MongoUri(), "pm_bounds_unused");
  ASSERT_TRUE(handle) << handle.error().message;
  const db::LogStore store(**handle, log_db_);
  // Done: written under a token no lock holds any more, with no settle.
  db::LogIntent old;
  old.seq = State().next_seq;  // the next the walk reads: walked intents are removed
  old.kind = "create";
  old.id = std::string(65'330, 'x');
  old.oid = std::string(24, 'a');
  old.after = std::string(64, 'b');
  old.leaf = std::string(64, 'c');
  old.time = "2026-01-02T03:04:05Z";
  old.holder = "gone";
  old.lock = "id:" + old.id;
  old.token = "released";
  old.state = "pending";
  // Authenticated, so that the bound, not the MAC, is what the walk meets.
  SealAsTheService(old);
  ASSERT_TRUE(store.InsertIntent(old));
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("after", 2)).status, 201);
  ASSERT_TRUE(WaitIntegrated()) << s->Stderr();
  // Its number takes its index as a void, which names no id.
  const auto entries = ParsedEntries(Entries());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].kind, tlog::EntryKind::kVoid);
  EXPECT_EQ(entries[1].seq, static_cast<uint64_t>(old.seq));
  EXPECT_FALSE(entries[1].id);
  EXPECT_EQ(entries[2].id, "after");
  EXPECT_TRUE(s->WaitForStderr("change log: the change " + std::to_string(old.seq) +
                                   " (create of _id " + old.oid + ") is left out of the log",
                               5s))
      << s->Stderr();
  ExpectLogReplaysToStore();
}

// Ids that are not UTF-8 name no stored record: their deletes and replaces
// change nothing, take no lock and are answered as an id stored nowhere is,
// every time.
TEST_F(LogTest, AnIdThatIsNotUtf8TakesNoLockAndIsAnsweredAsNotFound) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  const int not_found = Http("DELETE", "/dsu/dataPoints/never").status;
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("\xef\xbf\xbd", 1)).status, 201);
  // The two writes above let their locks go after their answers: wait for
  // that, so that any lock seen below is one the refused ids took.
  const auto unlocked_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!FindAll(MongoUri(), log_db_, "locks").empty() &&
         std::chrono::steady_clock::now() < unlocked_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(FindAll(MongoUri(), log_db_, "locks").empty()) << "the valid writes kept their locks";
  const size_t from = s->StdoutMark();
  for (int round = 0; round < 2; ++round) {
    for (const char* target : {"/dsu/dataPoints/%80", "/dsu/dataPoints/%ED%A0%80",
                               "/dsu/dataPoints/%C0%AF"}) {
      EXPECT_EQ(Http("DELETE", target).status, not_found) << target;
    }
    EXPECT_EQ(Http("PUT", "/dsu/dataPoints/%C3%28", {}, Point("x", 2)).status, not_found);
    EXPECT_TRUE(FindAll(MongoUri(), log_db_, "locks").empty()) << "round " << round;
  }
  // Each is refused as not found (the error goes to its log line), none
  // for a lock an earlier one kept.
  const std::string lines = s->Stdout().substr(from);
  EXPECT_EQ(lines.find("change log lock"), std::string::npos) << lines;
  // The stored record whose id is the repaired form is nobody's lock and
  // stays writable.
  EXPECT_EQ(Http("PUT", "/dsu/dataPoints/%EF%BF%BD", {}, Point("\xef\xbf\xbd", 3)).status, 201);
  EXPECT_EQ(db().Count("dataPoints"), 1);
  ExpectLogReplaysToStore();
}

// PUT /A with a record of header id B moves the record: its entry names
// both ids, so a replay keyed by id follows it, and a change of B made
// while moves run never slips between a move's read and its write.
TEST_F(LogTest, AReplaceThatMovesARecordIsLoggedUnderBothIds) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("A", 1)).status, 201);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/A", {}, Point("B", 2)).status, 201);
  {
    ASSERT_TRUE(WaitIntegrated());
    const auto entries = ParsedEntries(Entries());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].kind, tlog::EntryKind::kReplace);
    EXPECT_EQ(entries[1].id, "A");
    EXPECT_EQ(entries[1].to, "B");
    EXPECT_EQ(entries[1].before, entries[0].after);
    const auto moved = Http("GET", "/dsu/dataPoints/B");
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(codec::HexEncode(entries[1].after.value_or("")), CanonicalDigest(moved.body));
  }
  EXPECT_EQ(Http("DELETE", "/dsu/dataPoints/B").status, 200);

  // One record moved back and forth between C and D, while others create,
  // replace and delete D.
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("C", 1)).status, 201);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    for (int n = 0; n < 40; ++n) {
      const bool at_c = n % 2 == 0;
      // 500 when the other thread removed what was to move.
      const int status = Http("PUT", at_c ? "/dsu/dataPoints/C" : "/dsu/dataPoints/D", {},
                              Point(at_c ? "D" : "C", 100 + n))
                             .status;
      EXPECT_TRUE(status == 201 || status == 500) << status;
    }
    stop = true;
  });
  std::thread other([&] {
    for (int n = 0; !stop; ++n) {
      const int status = n % 3 == 0   ? Http("POST", "/dsu/dataPoints", {}, Point("D", n)).status
                         : n % 3 == 1 ? Http("PUT", "/dsu/dataPoints/D", {}, Point("D", n)).status
                                      : Http("DELETE", "/dsu/dataPoints/D").status;
      EXPECT_TRUE(status == 200 || status == 201 || status == 500) << status;
    }
  });
  mover.join();
  other.join();
  ExpectLogReplaysToStore();
}

// A mover that died after its data write, before its unlock, left both
// locks and a pending intent. The next writer of the new id takes its lock
// over, and first decides the move from the store (it is done), so the
// move stays in the log and the write after it replays on top of it.
TEST_F(LogTest, TakingOverAMoversSecondLockDecidesTheMoveFirst) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("C", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  const auto before = Http("GET", "/dsu/dataPoints/C");
  ASSERT_EQ(before.status, 200);
  MoveByHand(MongoUri(), "C", "D");
  const auto after = Http("GET", "/dsu/dataPoints/D");
  ASSERT_EQ(after.status, 200);
  std::vector<db::Bson> locks;
  locks.push_back(DeadLock("id:C", "token-c"));
  locks.push_back(DeadLock("id:D", "token-d"));
  InsertAll(MongoUri(), log_db_, "locks", locks);
  auto handle = db::InitMGO(MongoUri(), "pm_bounds_unused");
  ASSERT_TRUE(handle) << handle.error().message;
  const db::LogStore store(**handle, log_db_);
  db::LogIntent move;
  move.seq = State().next_seq;
  move.kind = "replace";
  move.id = "C";
  move.to = "D";
  const size_t at = before.body.find("\"id\":\"") + 6;
  move.oid = before.body.substr(at, 24);
  move.version = 2;
  move.before = CanonicalDigest(before.body);
  move.after = CanonicalDigest(after.body);
  move.leaf = std::string(64, '0');
  move.created = records::BindDataPoint(after.body)->Header.CreationDateTime.UnixMillis();
  move.time = "2026-01-02T03:04:05Z";
  move.holder = "dead-mover";
  move.lock = "id:C";
  move.token = "token-c";
  move.also_lock = "id:D";
  move.also_token = "token-d";
  move.expires_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() +
                    120'000;
  move.state = "pending";
  SealAsTheService(move);
  ASSERT_TRUE(store.InsertIntent(move));

  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/D", {}, Point("D", 2)).status, 201);
  ExpectLogReplaysToStore();
  const auto entries = ParsedEntries(Entries());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].to, "D");
  EXPECT_EQ(entries[2].id, "D");
  EXPECT_EQ(entries[2].before, entries[1].after);
}

}  // namespace
}  // namespace pm::testing
