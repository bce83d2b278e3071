// TreeEdge: an integrator's edge, moved by its own integrations alone, must
// stay the edge the stored tiles give and the root the RFC gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "naive_tree.h"
#include "tlog/edge.h"
#include "tlog/entry.h"
#include "tlog/integrate.h"
#include "tlog/memory_log.h"
#include "tlog/proof.h"

namespace pm::tlog {
namespace {

std::string EntryText(uint64_t i) { return "entry " + std::to_string(i); }

// The edge's hashes of every level, read through its own interface.
std::vector<std::vector<Hash>> EdgeHashes(TreeEdge& edge) {
  std::vector<std::vector<Hash>> out;
  for (int level = 0; LevelWidth(level, edge.TreeSize()) > 0; ++level) {
    const uint64_t width = LevelWidth(level, edge.TreeSize());
    const uint64_t start = width / kTileWidth * kTileWidth;
    out.push_back(edge.ReadHashes(level, start, width - start).value());
  }
  return out;
}

TEST(TreeEdgeTest, AdvancedByItsIntegrationsItIsTheStoredEdgeAtEverySize) {
  MemoryLog log;
  TreeEdge edge;
  std::vector<std::string> naive_leaves;
  // Batches that fill a tile exactly, cross one, leave a level above
  // unchanged, and cross the first level-2 hash (65 536).
  for (uint64_t batch : {1, 254, 1, 1, 300, 211, 64768, 1, 255, 257}) {
    std::vector<std::string> entries;
    std::vector<Hash> leaves;
    for (uint64_t i = 0; i < batch; ++i) {
      entries.push_back(EntryText(naive_leaves.size()));
      leaves.push_back(LeafHash(entries.back()));
      naive_leaves.push_back(naive::Leaf(entries.back()));
    }
    // Integrated over the edge alone: any read left of it fails.
    Result<Integration> integration = Integrate(edge, leaves);
    ASSERT_TRUE(integration.has_value()) << integration.error().message;
    Result<std::vector<TileWrite>> bundles =
        BundleWrites(edge.TreeSize(), edge.partial_bundle(), entries);
    ASSERT_TRUE(bundles.has_value());
    edge.Advance(*integration, *bundles);
    ASSERT_TRUE(log.Append(entries).has_value());

    const uint64_t size = log.size();
    ASSERT_EQ(edge.TreeSize(), size);
    EXPECT_EQ(integration->root, naive::Mth(naive_leaves, 0, size)) << size;
    EXPECT_EQ(TreeRoot(size, edge).value(), integration->root) << size;
    Result<TreeEdge> stored = TreeEdge::Load(log, size);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(EdgeHashes(edge), EdgeHashes(*stored)) << size;
    EXPECT_EQ(edge.partial_bundle(), stored->partial_bundle()) << size;
  }
}

TEST(TreeEdgeTest, HashesLeftOfTheEdgeOrPastTheTreeAreRefused) {
  MemoryLog log;
  std::vector<std::string> entries;
  for (uint64_t i = 0; i < 300; ++i) entries.push_back(EntryText(i));
  ASSERT_TRUE(log.Append(entries).has_value());
  TreeEdge edge = TreeEdge::Load(log, 300).value();
  EXPECT_EQ(edge.ReadHashes(0, 255, 1).error().code, ErrorCode::kInternal);
  EXPECT_EQ(edge.ReadHashes(0, 256, 45).error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(edge.ReadHashes(0, 256, 44).value().size(), 44u);
  EXPECT_EQ(edge.ReadHashes(1, 0, 1).value().size(), 1u);
}

}  // namespace
}  // namespace pm::tlog
