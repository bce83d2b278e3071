// The audit's tampers: each made with the driver straight in the log
// database (or, for the tree rows, in "trees") while the service runs,
// after a few changes went through it, and what catches it: the service,
// which refuses to serve the log (503 with the reason, one line on standard
// error, pm_log_rolled_back 1) or, for what lies outside the log, never
// signs it (heads and proofs are over the log's tree), or pm-verify log run
// as a client runs it (exit status 1, or 3 for a record that is no longer
// current), or, for a forged intent, published as nobody's change. A row
// says which in its `caught_by` column; new rows go into Rows(). What
// "seen" means across processes: tamper_processes_test.cc.
#include <string>
#include <vector>

#include "tamper_fixture.h"

namespace pm::testing {
namespace {

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {.name = "one hash inside the partial level-0 tile",
       .caught_by = "both",
       .tamper =
           [](TamperTest& t, const History& h) {
             const std::string path = tlog::TilePath(0, 0, static_cast<uint32_t>(h.size()));
             t.Db().SetTile(path, ChangedHash(t.Db().Tile(path), 1));
           },
       .route = "/dsu/log/proof?index=1&size=5",
       .refusal = "holds tiles whose inclusion proof of entry 1 in the tree of size 5 does not "
                  "lead to the root of its checkpoint",
       .verify = {"--id", "c"},
       .verify_says = "tile/entries/000.p/5"},
      {.name = "one hash inside a full level-0 tile, the level-1 tile above it left",
       .caught_by = "both",
       .filler = 256,
       .tamper =
           [](TamperTest& t, const History&) {
             const std::string path = tlog::TilePath(0, 0, tlog::kTileWidth);
             t.Db().SetTile(path, ChangedHash(t.Db().Tile(path), 9));
           },
       .route = "/dsu/log/proof?index=8&size=261",
       .refusal = "holds tiles whose inclusion proof of entry 8 in the tree of size 261 does not "
                  "lead to the root of its checkpoint",
       .verify = {"--id", "f8"},
       .verify_says = "tile/entries/000"},
      {.name = "one digit in an entry bundle",
       .caught_by = "pm-verify",
       .tamper =
           [](TamperTest& t, const History&) {
             const std::string path = tlog::EntriesPath(0, 5);
             t.Db().SetTile(path, Replaced(t.Db().Tile(path), "\"seq\":3,", "\"seq\":7,"));
           },
       .verify = {"--id", "a"},
       .verify_says = "tile/entries/000.p/5"},
      {.name = "an id changed inside a delete entry",
       .caught_by = "pm-verify",
       .tamper =
           [](TamperTest& t, const History&) {
             const std::string path = tlog::EntriesPath(0, 5);
             t.Db().SetTile(path, Replaced(t.Db().Tile(path), "\"kind\":\"delete\",\"id\":\"b\"",
                                           "\"kind\":\"delete\",\"id\":\"c\""));
           },
       // Read unchecked, the delete would be c's latest change.
       .verify = {"--id", "c"},
       .verify_says = "entry bundle tile/entries/000.p/5: entry 4 does not hash to its hash"},
      {.name = "a forged pending intent, without a matching record",
       .caught_by = "the service (published as a void entry, reported)",
       .tamper = [](TamperTest& t, const History&) { t.ForgeIntent(); },
       .verify = {},
       .verify_status = 0,
       .verify_says = "verified",
       .answers = [](TamperTest& t) { t.ExpectForgedIntentVoid(); }},
      {.name = "state.checkpoint set back to an older one",
       .caught_by = "the service",
       .tamper = [](TamperTest& t,
                    const History&) { t.Db().SetStateCheckpoint(t.Db().OldestCheckpoint()); },
       .route = "/dsu/log/checkpoint",
       // The oldest stored: the empty log's, unless a first pass came after
       // the first create.
       .refusal = ", older than the one of size 5 this process served or signed",
       // A client that never saw the larger one is refused it all the same.
       .verify = {},
       .verify_says = "503"},
      {.name = "tree rows rewritten consistently, with a forged leaf",
       .caught_by = "the service (heads and proofs are the log's tree)",
       .tamper = [](TamperTest& t,
                    const History&) { t.RewriteTreeRows({{"a", 2}, {"forged", 999}}); },
       .verify = {},
       .verify_status = 0,
       .verify_says = "verified",
       .answers =
           [](TamperTest&) {
             const std::string forged = codec::HexEncode(LeafOf("forged", 999));
             // The hash query answers from the rows, as it always has.
             EXPECT_EQ(Http("GET", "/dsu/merkle/" + forged).status, 200);
             EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + forged).status, 404);
             const HttpResponse head = Http("GET", "/dsu/merkle_head");
             ASSERT_EQ(head.status, 200);
             // a and c, as the log leaves them, oldest _id first.
             const std::string root = codec::Base64Encode(TreeOf({{"a", 2}, {"c", 1}}).MerkleRoot());
             EXPECT_NE(head.body.find("\n2\n" + root + "\n"), std::string::npos) << head.body;
             EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + codec::HexEncode(LeafOf("c", 1))).status,
                       200);
           }},
      {.name = "a superseded record given to --record",
       .caught_by = "pm-verify (exit 3)",
       .tamper = [](TamperTest&, const History&) {},
       .verify = {"--id", "a", "--record", "a-first.json"},
       .verify_status = 3,
       .verify_says = "but that record is not current: it was superseded at entry 3"},
  };
  return rows;
}

TEST_P(TamperTest, IsCaught) {
  const Row& row = GetParam();
  const History h{row.filler};
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(h));
  row.tamper(*this, h);

  std::vector<std::string> args = row.verify;
  for (std::string& a : args) {
    if (a.ends_with(".json")) a = file(a);
  }
  const Ran v = Verify(args);
  EXPECT_EQ(v.status, row.verify_status) << v.out << v.err;
  EXPECT_NE((v.out + v.err).find(row.verify_says), std::string::npos) << v.out << v.err;
  if (row.answers) row.answers(*this);
  if (!row.route.empty()) {
    ExpectRefused(*s, row.route, row.refusal);
  } else {
    // pm-verify's alone: the service serves on.
    EXPECT_EQ(Http("GET", "/dsu/log/checkpoint").status, 200);
    EXPECT_EQ(s->Stderr().find("change log: the log database "), std::string::npos) << s->Stderr();
  }
}


std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Audit, TamperTest, ::testing::ValuesIn(Rows()), RowName);

// pm-verify log --record takes the record as GET answers it: the current
// one is found and current, a deleted one found and named deleted.
TEST_F(TamperTest, ARecordAsTheServiceAnswersItIsFound) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(History{}));
  const HttpResponse a = Http("GET", "/dsu/dataPoints/a");
  ASSERT_EQ(a.status, 200);
  std::ofstream(file("a-now.json"), std::ios::binary) << a.body;
  const Ran current = Verify({"--id", "a", "--record", file("a-now.json")});
  EXPECT_EQ(current.status, 0) << current.out << current.err;
  EXPECT_NE(current.out.find("and holds entry 3: {\"v\":2,\"kind\":\"replace\",\"id\":\"a\""),
            std::string::npos)
      << current.out;
  const Ran deleted = Verify({"--id", "b", "--record", file("b-first.json")});
  EXPECT_EQ(deleted.status, 3) << deleted.out << deleted.err;
  EXPECT_NE(deleted.out.find("it was deleted at entry 4"), std::string::npos) << deleted.out;
}
}  // namespace
}  // namespace pm::testing
