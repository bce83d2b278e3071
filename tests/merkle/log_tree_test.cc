// The tree derived from the log's records: put in the service's leaf order
// (creation instant, then ObjectId bytes) whatever order they come in, the
// same tree as the stored-content builder makes over those records, and
// its proofs fold to its root.
#include "merkle/log_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merkle/proof.h"
#include "merkle/tree.h"
#include "output/line_sink.h"
#include "known_hashes.h"

namespace pm::merkle {
namespace {

using namespace known;

std::array<uint8_t, 12> Oid(uint8_t first, uint8_t last) {
  std::array<uint8_t, 12> oid{};
  oid[0] = first;
  oid[11] = last;
  return oid;
}

TEST(LogTreeTest, TheWorkedExampleFromItsLeavesInAnyOrder) {
  // a1, a2, a3 by instant; a2 and a3 share one, so the ObjectId decides, and
  // a3's has the larger first byte (0x80: bytes compare unsigned).
  std::vector<RecordLeaf> leaves = {{7, Oid(0x80, 0), H(kL3)}, {5, Oid(0x7f, 9), H(kL1)},
                                    {7, Oid(0x01, 0xff), H(kL2)}};
  auto tree = TreeOfRecords(leaves);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  EXPECT_EQ(tree->MerkleRoot(), H(kRoot3));
  EXPECT_EQ(TreeSize(*tree), 3u);
}

TEST(LogTreeTest, OrderIsInstantThenObjectIdBytes) {
  const struct {
    const char* name;
    std::vector<RecordLeaf> given;  // leaf i of the expected order is leaf hash kL<i+1>
  } cases[] = {
      {"instants apart", {{2, Oid(0, 0), H(kL2)}, {-1, Oid(9, 9), H(kL1)}, {3, Oid(0, 0), H(kL3)}}},
      {"equal instants, first byte", {{0, Oid(2, 0), H(kL2)}, {0, Oid(1, 0), H(kL1)}, {0, Oid(3, 0), H(kL3)}}},
      {"equal instants, last byte", {{0, Oid(1, 0xfe), H(kL2)}, {0, Oid(1, 0xff), H(kL3)}, {0, Oid(1, 0x00), H(kL1)}}},
      {"instant before ObjectId", {{1, Oid(0, 0), H(kL3)}, {0, Oid(0xff, 0xff), H(kL2)}, {0, Oid(0, 1), H(kL1)}}},
  };
  for (const auto& c : cases) {
    auto tree = TreeOfRecords(c.given);
    ASSERT_TRUE(tree.has_value()) << c.name;
    EXPECT_EQ(tree->MerkleRoot(), H(kRoot3)) << c.name;
  }
}

TEST(LogTreeTest, SameTreeAsTheContentBuilderAndProofsFold) {
  for (int n : {1, 2, 5, 6, 17}) {
    std::vector<Content> cs;
    std::vector<RecordLeaf> leaves;
    output::CaptureSink sink;
    output::LineBatch out(sink);
    for (int i = 0; i < n; ++i) {
      cs.emplace_back(M_DataPoint{Header2{"r" + std::to_string(i), {i}}});
      // Given newest first.
      leaves.insert(leaves.begin(), RecordLeaf{i, Oid(0, 0), cs.back().CalculateHash(out)});
    }
    auto from_contents = NewTree(cs, out);
    auto from_log = TreeOfRecords(leaves);
    ASSERT_TRUE(from_contents.has_value() && from_log.has_value()) << n;
    EXPECT_EQ(from_log->MerkleRoot(), from_contents->MerkleRoot()) << n;
    for (const Content& c : cs) {
      const Hash leaf = c.CalculateHash(out);
      auto proof = ProveInclusion(*from_log, leaf);
      ASSERT_TRUE(proof.has_value()) << n;
      EXPECT_TRUE(VerifyInclusion(leaf, proof->leaf_index, proof->tree_size, proof->path,
                                  from_log->MerkleRoot()).has_value()) << n;
    }
  }
}

TEST(LogTreeTest, NoRecordsNoTree) {
  EXPECT_FALSE(TreeOfRecords({}).has_value());
}

}  // namespace
}  // namespace pm::merkle
