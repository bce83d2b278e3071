// Heads and proofs while the change log runs: over the tree derived from
// the log at its latest checkpoint, with the log size in the head's log
// line; each new tree signed is recorded once as a head entry. (Tree rows
// forged in the database: the audit's table, tamper_test.cc.)
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "log_fixture.h"
#include "merkle/head.h"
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

}  // namespace
}  // namespace pm::testing
