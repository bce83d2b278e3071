// A verifier written from docs/log.md alone (tests/interop/replay/replay.py,
// Python's standard library) replays the log of a service that took
// creates, replaces, a move, a delete and a purge into the store's records
// and the tree's root, checks the head served and the head entry against
// the log, and agrees with the service; a record written behind the
// service's back makes the store disagree, and no head signs it. A log
// started over a store replays too, from its baseline on.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "log_fixture.h"

namespace pm::testing {
namespace {

struct Replayed {
  int status = -1;
  std::string out, err;
};

Replayed RunReplay(uint16_t port) {
  auto py = Subprocess::Spawn({PM_PYTHON, PM_INTEROP_SOURCE_DIR "/replay/replay.py",
                               "http://127.0.0.1:" + std::to_string(port)});
  if (!py) return {};
  const auto status = py->WaitForExit(120s);
  return {status.value_or(-1), py->Stdout(), py->Stderr()};
}

TEST_F(LogTest, AVerifierFromTheDocsReplaysTheLogIntoTheStoreAndTheTree) {
  // The purge runs at the zone's midnight. An offset of whole minutes: the
  // JSON writes offsets in minutes, so one with seconds would misstate the
  // instants the verifier reads.
  const std::time_t midnight = (std::time(nullptr) + 8 + 59) / 60 * 60;
  const std::string zone = ZoneWithMidnightAt(midnight);
  auto s = StartLogged({{"TZ", zone}});
  ASSERT_TRUE(s);
  // Equal creation instants (Point's) are ordered by _id in the tree.
  for (const auto& [id, seq] : std::vector<std::pair<std::string, int>>{
           {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"\xc3\xa9<\\\"", 5}}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, seq)).status, 201);
  }
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("gone", 6, 1)).status, 201);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("gone", 7, 1)).status, 201);
  // A replace with another instant (earlier than the rest, with a fraction
  // the store cuts to milliseconds) and a body of every JSON kind.
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/b", {},
                 R"({"header":{"id":"b","creation_date_time":"2020-02-29T23:59:59.98765-03:30",)"
                 R"("schema_id":{"namespace":"n","name":"m","version":{"major":3,"minor":3000000000}},)"
                 R"("acquisition_provenance":{"source_name":"w","modality":"sensed"},)"
                 R"("additional_properties":{"sequence_id":8}},)"
                 R"("body":{"z":[1,2.5,1e300,"\u00e9",null,true,false,{}],"a":{"k":"v"}}})")
                .status,
            201);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/c", {}, Point("e", 9)).status, 201);  // a move
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/d").status, 200);
  ASSERT_TRUE(s->WaitForStdout("Cleaning...", 90s));
  const auto deadline = Clock::now() + 20s;
  while (db().Count("dataPoints", R"({"header.id":"gone"})") != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(db().Count("dataPoints"), 4);
  ASSERT_TRUE(WaitIntegrated());
  // A head of this tree, recorded as entry 12, is one the verifier checks.
  ASSERT_EQ(Http("GET", "/dsu/merkle_head").status, 200);
  ASSERT_TRUE(WaitIntegrated());

  const Replayed agreed = RunReplay(kServicePort);
  EXPECT_EQ(agreed.status, 0) << agreed.out << agreed.err;
  EXPECT_NE(agreed.out.find("13 entries, 4 ids, 4 leaves, 1 head entries: agree"), std::string::npos)
      << agreed.out;

  // A record the log never saw: the store and the tree now disagree with it.
  const auto a = Http("GET", "/dsu/dataPoints/a");
  ASSERT_EQ(a.status, 200);
  const size_t user_at = a.body.find(R"("user_id":")");
  ASSERT_NE(user_at, std::string::npos);
  const std::string user = a.body.substr(user_at + 11, a.body.find('"', user_at + 11) - user_at - 11);
  ASSERT_TRUE(db().InsertJson("dataPoints",
                              R"({"header":{"id":"forged","creation_date_time":{"$date":0},)"
                              R"("user_id":")" + user +
                                  R"(","additional_properties":{"sequence_id":999}},"body":null})"));
  // The hash query's tree takes it in; the heads, over the log's tree, do not.
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  const Replayed tampered = RunReplay(kServicePort);
  EXPECT_EQ(tampered.status, 1) << tampered.out << tampered.err;
  EXPECT_NE(tampered.err.find("id \"forged\": the log says None"), std::string::npos) << tampered.err;
  EXPECT_EQ(tampered.err.find("signs"), std::string::npos) << tampered.err;
  EXPECT_NE(tampered.out.find(", 4 leaves, 1 head entries: DISAGREE"), std::string::npos) << tampered.out;
}

// A store written with the log off, then a log started over it: the log's
// baseline and the changes after it replay into the store and the tree,
// and pm-verify finds a record first seen in the baseline by its digest.
TEST_F(LogTest, ALogStartedOverAStoreReplaysIntoItAndFindsItsRecords) {
  auto s = PmServer::Start(MongoUri(), {{"PM_CHANGE_LOG", "off"}, {"PM_LOG_DATABASE", log_db_},
                                        {"PM_STATE_DIR", state_dir_}});
  ASSERT_TRUE(s);
  for (const auto& [id, seq] : std::vector<std::pair<std::string, int>>{
           {"a", 1}, {"b", 2}, {"c", 3}, {"\xc3\xa9<\\\"", 4}, {"a", 5}}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, seq, 0, R"({"n":[1.5,"x",null]})")).status,
              201);
  }
  s.reset();

  s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/b", {}, Point("b", 6)).status, 201);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/c", {}, Point("d", 7)).status, 201);  // a move
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/a").status, 200);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("e", 8)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  ASSERT_EQ(Http("GET", "/dsu/merkle_head").status, 200);  // recorded as entry 9
  ASSERT_TRUE(WaitIntegrated());

  const Replayed agreed = RunReplay(kServicePort);
  EXPECT_EQ(agreed.status, 0) << agreed.out << agreed.err;
  EXPECT_NE(agreed.out.find("10 entries, 5 ids, 5 leaves, 1 head entries: agree"), std::string::npos)
      << agreed.out;

  // That record (of id é<", the \" an escape in the JSON of Point) was
  // written before the log: found in the baseline.
  const std::string id = "\xc3\xa9<\"";
  const Records stored = StoreRecords(db(), "");
  ASSERT_EQ(stored.count(id), 1u);
  ASSERT_EQ(stored.at(id).size(), 1u);
  const std::string digest = *stored.at(id).begin();
  size_t index = 0;
  const std::vector<tlog::LogEntry> entries = ParsedEntries(Entries());
  while (index < entries.size() && entries[index].id != id) ++index;
  ASSERT_LT(index, entries.size());
  ASSERT_EQ(entries[index].kind, tlog::EntryKind::kBaseline);
  const std::string dir = TempDir();
  std::ofstream(dir + "/vkey.txt") << vkey_ << "\n";
  auto verify = Subprocess::Spawn({PM_VERIFY_BINARY, "log", "--key", dir + "/vkey.txt", "--url",
                                   "http://127.0.0.1:" + std::to_string(kServicePort), "--state",
                                   dir + "/state.txt", "--id", id, "--digest", digest});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->WaitForExit(60s), 0) << verify->Stdout() << verify->Stderr();
  EXPECT_NE(verify->Stdout().find("and holds entry " + std::to_string(index) + ": " +
                                  tlog::FormatEntry(entries[index])),
            std::string::npos)
      << verify->Stdout();
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace pm::testing
