// Inclusion proofs: every leaf of many tree shapes, the worked example over
// a1, a2, a3, refusals of changed proofs, trees from rows against trees built
// anew, the state note text and the proof answer.
#include "merkle/proof.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/hex.h"
#include "merkle/head.h"
#include "merkle/proof_answer.h"
#include "merkle/storage.h"
#include "merkle/tree.h"
#include "output/line_sink.h"
#include "known_hashes.h"

namespace pm::merkle {
namespace {

using namespace known;

std::vector<Content> Contents(int n) {
  std::vector<Content> cs;
  for (int i = 1; i <= n; ++i) cs.emplace_back(M_DataPoint{Header2{"a" + std::to_string(i), {i}}});
  return cs;
}

MerkleTree Build(int n) {
  output::CaptureSink sink;
  output::LineBatch out(sink);
  return NewTree(Contents(n), out).value();
}

// The leaf hashes of Build(n), in order, from the leaf texts alone.
std::vector<Hash> LeafHashes(int n) {
  std::vector<Hash> hs;
  for (const Content& c : Contents(n)) {
    std::string text;
    c.AppendLeafText(text);
    hs.push_back(Sha256(text));
  }
  return hs;
}

void ExpectSameProof(const InclusionProof& a, const InclusionProof& b) {
  EXPECT_EQ(a.leaf_index, b.leaf_index);
  EXPECT_EQ(a.tree_size, b.tree_size);
  EXPECT_EQ(a.leaf_hash, b.leaf_hash);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.root, b.root);
}

TEST(ProofTest, WorkedExampleOverThreeLeaves) {
  const MerkleTree t = Build(3);
  struct Case {
    const char* leaf;
    uint64_t index;
    std::vector<Hash> path;
  } cases[] = {
      {kL1, 0, {H(kL2), H(kN3)}},
      {kL2, 1, {H(kL1), H(kN3)}},
      {kL3, 2, {H(kN12)}},  // a single-child step, then the pair at the root
  };
  for (const Case& c : cases) {
    auto p = ProveInclusion(t, H(c.leaf));
    ASSERT_TRUE(p.has_value()) << c.leaf;
    EXPECT_EQ(p->leaf_index, c.index);
    EXPECT_EQ(p->tree_size, 3u);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->root, H(kRoot3));
  }
  // Interior nodes, the root and unknown hashes are no leaves.
  for (const char* h : {kN12, kN3, kRoot3}) EXPECT_FALSE(ProveInclusion(t, H(h)).has_value()) << h;
  EXPECT_FALSE(ProveInclusion(t, Hash(32, '\0')).has_value());
}

TEST(ProofTest, OneLeafTreeHasAnEmptyPathToTheHashOfTheLeafHash) {
  const MerkleTree t = Build(1);
  auto p = ProveInclusion(t, H(kL1));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->path.empty());
  EXPECT_EQ(p->root, Sha256(H(kL1)));
  EXPECT_TRUE(VerifyInclusion(H(kL1), 0, 1, {}, Sha256(H(kL1))).has_value());
  // The bare leaf hash is not the root of a one-leaf tree.
  EXPECT_FALSE(VerifyInclusion(H(kL1), 0, 1, {}, H(kL1)).has_value());
}

// Every leaf of every tree of 1 to 40 leaves: the proof folds to the root, a
// tree put together from its stored rows gives the very same proof, and any
// change of the proof is refused.
TEST(ProofTest, EveryLeafOfTreesUpTo40LeavesAndEveryChangeRefused) {
  for (int n = 1; n <= 40; ++n) {
    const MerkleTree built = Build(n);
    const MerkleTree stored = Deserialize(Serialize(built), Contents(n)).value();
    const std::vector<Hash> leaves = LeafHashes(n);
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("leaf " + std::to_string(i) + " of " + std::to_string(n));
      auto p = ProveInclusion(built, leaves[i]);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->leaf_index, static_cast<uint64_t>(i));
      EXPECT_EQ(p->tree_size, static_cast<uint64_t>(n));
      EXPECT_EQ(p->root, built.MerkleRoot());
      EXPECT_EQ(p->path.size(), InclusionPathLength(i, n));
      auto from_rows = ProveInclusion(stored, leaves[i]);
      ASSERT_TRUE(from_rows.has_value());
      ExpectSameProof(*p, *from_rows);

      ASSERT_TRUE(VerifyInclusion(leaves[i], i, n, p->path, p->root).has_value());
      for (size_t k = 0; k < p->path.size(); ++k) {
        for (size_t b = 0; b < kHashSize; ++b) {
          std::vector<Hash> path = p->path;
          path[k][b] ^= 0x01;
          EXPECT_FALSE(VerifyInclusion(leaves[i], i, n, path, p->root).has_value());
        }
      }
      for (size_t b = 0; b < kHashSize; ++b) {
        Hash root = p->root;
        root[b] ^= 0x01;
        EXPECT_FALSE(VerifyInclusion(leaves[i], i, n, p->path, root).has_value());
        Hash leaf = leaves[i];
        leaf[b] ^= 0x01;
        EXPECT_FALSE(VerifyInclusion(leaf, i, n, p->path, p->root).has_value());
      }
      for (int j = 0; j < n + 2; ++j) {
        if (j == i) continue;
        EXPECT_FALSE(VerifyInclusion(leaves[i], j, n, p->path, p->root).has_value()) << j;
      }
      // A path one hash longer (at either end) or shorter.
      std::vector<Hash> longer = p->path;
      longer.push_back(p->root);
      EXPECT_FALSE(VerifyInclusion(leaves[i], i, n, longer, p->root).has_value());
      longer.pop_back();
      longer.insert(longer.begin(), leaves[i]);
      EXPECT_FALSE(VerifyInclusion(leaves[i], i, n, longer, p->root).has_value());
      if (!p->path.empty()) {
        std::vector<Hash> shorter(p->path.begin(), p->path.end() - 1);
        EXPECT_FALSE(VerifyInclusion(leaves[i], i, n, shorter, p->root).has_value());
      }
    }
  }
}

// The fold does not bind the size by itself (the leftmost leaf of 5 and of 6
// leaves take the same steps): that is what the signed head is for. It does
// refuse every size whose shape does not fit the path.
TEST(ProofTest, SizesRefusedByTheFoldAlone) {
  const std::vector<Hash> leaves = LeafHashes(7);
  const auto p = ProveInclusion(Build(7), leaves[6]).value();
  for (uint64_t size = 0; size <= 20; ++size) {
    EXPECT_EQ(VerifyInclusion(leaves[6], 6, size, p.path, p.root).has_value(), size == 7) << size;
  }
}

TEST(ProofTest, DuplicateLeavesProveTheFirst) {
  std::vector<Content> cs = Contents(3);
  cs.push_back(cs[1]);
  output::CaptureSink sink;
  output::LineBatch out(sink);
  const MerkleTree t = NewTree(cs, out).value();
  auto p = ProveInclusion(t, H(kL2));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->leaf_index, 1u);
  EXPECT_EQ(p->tree_size, 4u);
  EXPECT_EQ(TreeSize(t), 4u);
}

TEST(HeadTextTest, FormatsAndReadsBack) {
  TreeHead head{"localhost/pm", 3, H(kRoot3), "2026-01-02T03:04:05Z", {"log 12"}};
  const std::string text = FormatHeadText(head);
  EXPECT_EQ(text,
            "localhost/pm state\npm-merkle-sha256-v1\n3\n"
            "lj6Wm5/9931Z+s0OeUV8jYqs/fl6yxMXUpEpcxBP9kE=\n2026-01-02T03:04:05Z\nlog 12\n");
  auto back = ParseHeadText(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->origin, head.origin);
  EXPECT_EQ(back->tree_size, 3u);
  EXPECT_EQ(back->root, head.root);
  EXPECT_EQ(back->time, head.time);
  EXPECT_EQ(back->extensions, head.extensions);
}

TEST(HeadTextTest, RefusesWhatItWouldNotWrite) {
  const std::string root = "lj6Wm5/9931Z+s0OeUV8jYqs/fl6yxMXUpEpcxBP9kE=";
  const std::string refused[] = {
      // A C2SP checkpoint: the second line is a number.
      "localhost/pm\n3\n" + root + "\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05Z",
      "localhost/pm stat\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05Z\n",
      "local host state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05Z\n",
      " state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\nrfc6962\n3\n" + root + "\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n03\n" + root + "\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n0\n" + root + "\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n+3\n" + root + "\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3x\n" + root + "\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\nAAAA\n2026-01-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02 03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-13-02T03:04:05Z\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05+01:00\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05Z\n\n",
      "localhost/pm state\npm-merkle-sha256-v1\n3\n" + root + "\n2026-01-02T03:04:05Z\nnovalue\n",
  };
  for (const std::string& t : refused) EXPECT_FALSE(ParseHeadText(t).has_value()) << t;
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))),
            "2026-01-02T03:04:05Z");
}

TEST(ProofAnswerTest, WritesTheFieldsInOrderAndReadsThemBack) {
  const auto p = ProveInclusion(Build(3), H(kL3)).value();
  const std::string json = FormatProofAnswer(p, "h\n\n\xe2\x80\x94 k AAAA\n");
  EXPECT_EQ(json, std::string("{\"tree_alg\":\"pm-merkle-sha256-v1\",\"leaf_index\":2,\"tree_size\":3,") +
                      "\"leaf_hash\":\"" + kL3 + "\",\"path\":[\"" + kN12 + "\"],\"root\":\"" +
                      kRoot3 + "\",\"head\":\"h\\n\\n\xe2\x80\x94 k AAAA\\n\"}");
  auto a = ParseProofAnswer(json);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->leaf_index, 2);
  EXPECT_EQ(a->tree_size, 3);
  EXPECT_EQ(a->path, std::vector<std::string>{kN12});
  EXPECT_EQ(a->head, "h\n\n\xe2\x80\x94 k AAAA\n");
  for (const char* bad : {"[]", "{}", "{\"tree_alg\":1}", "not json",
                          "{\"tree_alg\":\"a\",\"leaf_index\":\"0\",\"tree_size\":1,"
                          "\"leaf_hash\":\"\",\"path\":[],\"root\":\"\",\"head\":\"\"}",
                          "{\"tree_alg\":\"a\",\"leaf_index\":0,\"tree_size\":1,"
                          "\"leaf_hash\":\"\",\"path\":[1],\"root\":\"\",\"head\":\"\"}"}) {
    EXPECT_FALSE(ParseProofAnswer(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pm::merkle
