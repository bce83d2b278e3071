// Heads and proofs while the change log runs: over the tree derived from
// the log at its latest checkpoint, with the log size in the head's log
// line; each new tree signed is recorded once as a head entry; tree rows
// rewritten in the database (a forged leaf) are still what the hash query
// answers from, but no head signs them and no proof is served for the
// forged leaf.
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "harness.h"
#include "log_fixture.h"
#include "merkle/head.h"
#include "merkle/storage.h"
#include "merkle/tree.h"
#include "note/open.h"
#include "verify/proof_check.h"

namespace pm::testing {
namespace {

class LogHeadsTest : public LogTest {
 protected:
  static note::Verifier Trusted() { return note::Verifier::Parse(vkey_).value(); }

  static merkle::TreeHead SignedHead() {
    const auto r = Http("GET", "/dsu/merkle_head");
    EXPECT_EQ(r.status, 200) << r.body;
    auto text = note::OpenNote(r.body, Trusted());
    EXPECT_TRUE(text) << r.body;
    if (!text) return {};
    auto head = merkle::ParseHeadText(*text);
    EXPECT_TRUE(head) << *text;
    return head.value_or(merkle::TreeHead{});
  }

  static std::string LogLine(const merkle::TreeHead& head) {
    for (const std::string& line : head.extensions) {
      if (line.starts_with("log ")) return line.substr(4);
    }
    return "";
  }

  // The tree over these (id, sequence number) leaves in this order.
  static merkle::MerkleTree TreeOf(const std::vector<std::pair<std::string, int64_t>>& leaves) {
    std::vector<merkle::Content> cs;
    for (const auto& [id, seq] : leaves) {
      cs.emplace_back(merkle::M_DataPoint{merkle::Header2{id, {seq}}});
    }
    output::CaptureSink sink;
    output::LineBatch out(sink);
    return merkle::NewTree(std::move(cs), out).value();
  }

  std::vector<tlog::LogEntry> HeadEntries() const {
    std::vector<tlog::LogEntry> heads;
    for (const std::string& text : Entries()) {
      auto e = tlog::ParseEntry(text);
      EXPECT_TRUE(e) << text;
      if (e && e->kind == tlog::EntryKind::kHead) heads.push_back(*e);
    }
    return heads;
  }

  static void Post(const std::string& id, int64_t seq) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, seq)).status, 201) << id;
  }
};

TEST_F(LogHeadsTest, HeadsSignTheLogsTreeAndEachNewTreeIsRecordedOnce) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  // One creation instant: the tree orders them by _id, as they were made.
  for (int i = 1; i <= 3; ++i) Post("a" + std::to_string(i), i);
  ASSERT_TRUE(WaitIntegrated());

  const merkle::TreeHead first = SignedHead();
  EXPECT_EQ(first.tree_size, 3u);
  EXPECT_EQ(first.root, TreeOf({{"a1", 1}, {"a2", 2}, {"a3", 3}}).MerkleRoot());
  EXPECT_EQ(LogLine(first), "3");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SignedHead().root, first.root);
  ASSERT_TRUE(WaitIntegrated());
  std::vector<tlog::LogEntry> heads = HeadEntries();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].tree_size, 3u);
  EXPECT_EQ(heads[0].root, first.root);
  EXPECT_EQ(heads[0].log_size, 3u);
  // The head entry is in the log now: the same tree at the next size, and
  // no second entry for it.
  const merkle::TreeHead again = SignedHead();
  EXPECT_EQ(again.root, first.root);
  EXPECT_EQ(LogLine(again), "4");
  ASSERT_TRUE(WaitIntegrated());
  EXPECT_EQ(HeadEntries().size(), 1u);

  // A replace keeps the number of records: the stored rows' tree would stay,
  // the log's follows it.
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/a2", {}, Point("a2", 20)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  const merkle::TreeHead replaced = SignedHead();
  EXPECT_EQ(replaced.root, TreeOf({{"a1", 1}, {"a2", 20}, {"a3", 3}}).MerkleRoot());
  EXPECT_EQ(LogLine(replaced), "5");
  const auto proof = Http("GET", "/dsu/merkle_proof/" +
                                     codec::HexEncode(verify::LeafHashOf("a2", 20)));
  ASSERT_EQ(proof.status, 200) << proof.body;
  auto checked = verify::CheckProofAnswer(proof.body, Trusted(), "a2", 20);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->head.root, replaced.root);
  EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + codec::HexEncode(verify::LeafHashOf("a2", 2))).status,
            404);
  ASSERT_TRUE(WaitIntegrated());
  heads = HeadEntries();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].root, replaced.root);
  EXPECT_EQ(heads[1].log_size, 5u);
  ExpectLogReplaysToStore();  // every number took one index
}

TEST_F(LogHeadsTest, TreeRowsRewrittenWithAForgedLeafAreNeitherSignedNorProved) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  for (int i = 1; i <= 3; ++i) Post("a" + std::to_string(i), i);
  ASSERT_TRUE(WaitIntegrated());
  const std::string honest = SignedHead().root;

  // Rows of a tree of three leaves, one of them forged/999: as many leaves
  // as data points, and consistent, so the hash query takes them.
  const merkle::MerkleTree forged = TreeOf({{"a1", 1}, {"a2", 2}, {"forged", 999}});
  ASSERT_EQ(Http("GET", "/dsu/merkle_clear").status, 200);
  auto bin = [](const std::string& bytes) {
    return R"({"$binary":{"base64":")" + codec::Base64Encode(bytes) + R"(","subType":"00"}})";
  };
  for (const records::TreeJSON& row : merkle::Serialize(forged)) {
    std::string doc = R"({"user_id":"test_id","node":)" + bin(*row.Node) +
                      R"(,"parent":)" + bin(row.Parent.value_or(""));
    if (row.Left) doc += R"(,"left":)" + bin(*row.Left);
    if (row.Right) doc += R"(,"right":)" + bin(*row.Right);
    ASSERT_TRUE(db().InsertJson("trees", doc + "}"));
  }
  const std::string forged_leaf = codec::HexEncode(verify::LeafHashOf("forged", 999));
  // The hash query answers from the stored rows, as it always has.
  EXPECT_EQ(Http("GET", "/dsu/merkle/" + forged_leaf).status, 200);
  // Heads and proofs are the log's.
  EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + forged_leaf).status, 404);
  const merkle::TreeHead head = SignedHead();
  EXPECT_EQ(head.root, honest);
  EXPECT_NE(head.root, forged.MerkleRoot());
  EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + codec::HexEncode(verify::LeafHashOf("a3", 3))).status,
            200);
}

}  // namespace
}  // namespace pm::testing
