// A tree rebuilt, moved, put together from stored rows and listed; where its
// nodes lie.
#include "tree_helpers.h"

namespace pm::merkle {
namespace {

TEST(MerkleTreeTest, RebuildTreeWithEmptyListKeepsTheTree) {
  Out out;
  MerkleTree t = Build(3);
  const Node* root = t.Root;
  const std::vector<Node*> leafs = t.Leafs;
  auto s = t.RebuildTreeWith({}, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, kNoContent);
  EXPECT_EQ(t.Root, root);
  EXPECT_EQ(t.Leafs, leafs);
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot3);
  EXPECT_TRUE(t.VerifyTree(out));
}

TEST(MerkleTreeTest, RebuildTreeWithReplacesEverything) {
  Out out;
  MerkleTree t = Build(3);
  ASSERT_TRUE(t.RebuildTreeWith(Contents(5), out).has_value());
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot5);
  EXPECT_EQ(t.Root->Hash, t.MerkleRoot());
  ASSERT_EQ(t.Leafs.size(), 5u);
  EXPECT_TRUE(t.Leafs[4]->C.Equals(Make("a5", 5)));
  EXPECT_EQ(out.Lines().size(), 15u);
  auto found = Find(t, kN3, out);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
}

TEST(MerkleTreeTest, RebuildTreeRehashesItsOwnLeaves) {
  Out out;
  MerkleTree t = Build(3);
  t.Leafs[1]->Hash = Sha256("tampered");
  t.merkleRoot = Sha256("other root");
  ASSERT_TRUE(t.RebuildTree(out).has_value());
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot3);
  ASSERT_EQ(t.Leafs.size(), 3u);
  EXPECT_EQ(Hex(t.Leafs[1]->Hash), kL2);
  EXPECT_EQ(out.Lines().size(), 9u);
}

TEST(MerkleTreeTest, MovedTreeKeepsItsLinks) {
  Out out;
  MerkleTree a = Build(5);
  MerkleTree b = std::move(a);
  EXPECT_TRUE(b.VerifyTree(out));
  EXPECT_TRUE(*Find(b, Hex(b.Leafs[4]->Hash), out));
  EXPECT_EQ(a.Root, nullptr);
  EXPECT_TRUE(a.Leafs.empty());
  EXPECT_FALSE(*Find(a, Hex(b.Leafs[4]->Hash), out));
  EXPECT_FALSE(a.VerifyTree(out));

  MerkleTree c = Build(2);
  c = std::move(b);
  EXPECT_EQ(Hex(c.MerkleRoot()), kRoot5);
  EXPECT_TRUE(c.VerifyTree(out));
  EXPECT_TRUE(*Find(c, Hex(c.Leafs[0]->Hash), out));
}

// A tree put together the way storage does it from rows: stored hashes taken
// as they are, and Leafs listing every node, root last.
TEST(MerkleTreeTest, AdoptsANodeSetFromStorage) {
  NodeSet nodes;
  std::vector<Node*> all;
  const char* leaf_hashes[] = {kL1, kL2, kL3};
  for (int i = 0; i < 3; ++i) {
    Node& n = nodes.emplace_back();
    n.leaf = true;
    n.Hash = H(leaf_hashes[i]);
    n.C = Make("a" + std::to_string(i + 1), i + 1);
    all.push_back(&n);
  }
  auto interior = [&](Node* left, Node* right, const char* hash) {
    Node& p = nodes.emplace_back();
    p.Left = left;
    p.Right = right;
    left->Parent = &p;
    if (right != nullptr) right->Parent = &p;
    p.Hash = H(hash);
    all.push_back(&p);
    return &p;
  };
  Node* n12 = interior(all[0], all[1], kN12);
  Node* n3 = interior(all[2], nullptr, kN3);
  Node* root = interior(n12, n3, kRoot3);

  MerkleTree t(std::move(nodes), root, all);
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot3);
  Out out;
  EXPECT_TRUE(*Find(t, kN3, out));
  EXPECT_TRUE(*Find(t, kL2, out));
  EXPECT_TRUE(t.VerifyTree(out));
  EXPECT_TRUE(t.VerifyContent(H(kRoot3), Make("a3", 3), out));
  // Interior entries of Leafs hold the empty content, which must not match.
  EXPECT_FALSE(t.VerifyContent(H(kRoot3), Make("", 0), out));

  const std::string listing = t.String();
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 6);
  EXPECT_NE(listing.find("leaf=false hash=" + std::string(kRoot3) + "\n"), std::string::npos);

  ASSERT_TRUE(t.RebuildTree(out).has_value());
  EXPECT_EQ(t.Leafs.size(), 3u);
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot3);
}

TEST(MerkleTreeTest, StringListsOneLinePerLeaf) {
  EXPECT_EQ(Build(2).String(),
            "leaf=true hash=" + std::string(kL1) + " id=\"a1\" sequence_id=1\n" +
                "leaf=true hash=" + std::string(kL2) + " id=\"a2\" sequence_id=2\n");

  Out out;
  auto t = NewTree({Make("two\nlines", -5)}, out);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->String(), "leaf=true hash=" + Hex(t->Leafs[0]->Hash) +
                             " id=\"two\\nlines\" sequence_id=-5\n");
}

// A built tree's nodes lie in one array: every node of the tree, leaves and
// interior, within TreeRowCount(n) consecutive places (a node set of small
// blocks would spread them over many allocations).
TEST(NodeSetTest, ABuiltTreeIsOneArray) {
  for (int n : {1, 2, 5, 1000}) {
    const MerkleTree t = Build(n);
    std::vector<const Node*> all;
    for (const auto& level : Levels(t)) all.insert(all.end(), level.begin(), level.end());
    ASSERT_EQ(all.size(), TreeRowCount(static_cast<size_t>(n))) << n;
    const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
    EXPECT_EQ(*hi - *lo, static_cast<std::ptrdiff_t>(all.size()) - 1) << n;
  }
}

// Nodes made past the reserved room go elsewhere; those made before keep
// their place and their values, so links into them stay valid.
TEST(NodeSetTest, NodesPastTheReservationLeaveTheOthersInPlace) {
  NodeSet nodes;
  nodes.reserve(2);
  std::vector<Node*> made;
  for (int i = 0; i < 100; ++i) {
    Node& n = nodes.emplace_back();
    n.Hash = "node " + std::to_string(i);
    made.push_back(&n);
  }
  EXPECT_EQ(nodes.size(), 100u);
  EXPECT_EQ(made[1] - made[0], 1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(made[i]->Hash, "node " + std::to_string(i));
  NodeSet moved = std::move(nodes);
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(made[99]->Hash, "node 99");
}

}  // namespace
}  // namespace pm::merkle
