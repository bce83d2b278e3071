// A tree built from contents: its roots, shapes and lines, Find, and the
// checks of a tree and a content.
#include "tree_helpers.h"

namespace pm::merkle {
namespace {

// With three contents, the left node joins leaves 1 and 2, and the right node stands over leaf 3
// alone. The size and null checks are ASSERTs because the lines after them index or dereference
// what was checked, and an EXPECT would let the test run on into a crash.
TEST(MerkleTreeTest, WorkedExample) {
  const MerkleTree t = Build(3);
  ASSERT_EQ(t.Leafs.size(), 3u);
  EXPECT_EQ(Hex(t.Leafs[0]->Hash), kL1);
  EXPECT_EQ(Hex(t.Leafs[1]->Hash), kL2);
  EXPECT_EQ(Hex(t.Leafs[2]->Hash), kL3);
  ASSERT_NE(t.Root, nullptr);
  ASSERT_NE(t.Root->Left, nullptr);
  ASSERT_NE(t.Root->Right, nullptr);
  EXPECT_EQ(Hex(t.Root->Left->Hash), kN12);
  EXPECT_EQ(Hex(t.Root->Right->Hash), kN3);
  EXPECT_EQ(Hex(t.Root->Hash), kRoot3);
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot3);
}

TEST(MerkleTreeTest, RootsOverTheFirstContents) {
  // The root over two contents is the same hash that the worked example finds as the left child
  // over three, so adding a third content leaves the hash of the first pair unchanged.
  const std::pair<int, const char*> cases[] = {
      {2, kN12},
      {3, kRoot3},
      {5, kRoot5},
      {6, "a8f4358274664b6134cb8d7385e19d86ec7abdf5f0d0d895188e5f5cda5f9cea"},
  };
  for (const auto& [n, root] : cases) {
    const MerkleTree t = Build(n);
    EXPECT_EQ(Hex(t.MerkleRoot()), root) << n << " leaves";
    // The root node's hash and the tree's recorded root can be set apart from each other, as later
    // tests do, so a fresh build has to show that they agree.
    EXPECT_EQ(t.Root->Hash, t.MerkleRoot()) << n << " leaves";
  }
}

TEST(MerkleTreeTest, BuildingWritesEachLeafsLinesInOrder) {
  Out out;
  auto t = NewTree(Contents(3), out);
  ASSERT_TRUE(t.has_value());
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 9u);
  const char* leaf_hashes[] = {kL1, kL2, kL3};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(lines[3 * i],
              R"({"header":{"id":"a)" + n + R"(","additional_properties":{"sequence_id":)" + n +
                  "}}}");
    EXPECT_EQ(lines[3 * i + 1], "hash: ");
    EXPECT_EQ(lines[3 * i + 2], codec::HexEncodeSpaced(H(leaf_hashes[i])));
  }
}

TEST(MerkleTreeTest, EmptyListIsAnErrorAndWritesNothing) {
  Out out;
  auto t = NewTree({}, out);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, kNoContent);
  EXPECT_EQ(out.Text(), "");
}

// Each level has half as many nodes as the one below, rounded up, and an odd count leaves the last
// node with one child. Five leaves give 5, 3, 2, 1: position 2 of level 1 holds leaf 5 alone, and
// position 1 of level 2 holds that node alone.
struct Shape {
  int leaves;
  std::vector<size_t> level_sizes;                       // leaves first, root last
  std::vector<std::pair<size_t, size_t>> single_child;  // (level, position)
};

TEST(MerkleTreeTest, ShapesOfSmallTrees) {
  const Shape shapes[] = {
      {1, {1, 1}, {{1, 0}}},
      {2, {2, 1}, {}},
      {3, {3, 2, 1}, {{1, 1}}},
      {4, {4, 2, 1}, {}},
      {5, {5, 3, 2, 1}, {{1, 2}, {2, 1}}},
      {6, {6, 3, 2, 1}, {{2, 1}}},
      {7, {7, 4, 2, 1}, {{1, 3}}},
      {8, {8, 4, 2, 1}, {}},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.leaves) + " leaves");
    const MerkleTree t = Build(s.leaves);
    const auto levels = Levels(t);
    std::vector<size_t> sizes;
    std::vector<std::pair<size_t, size_t>> single;
    for (size_t l = 0; l < levels.size(); ++l) {
      sizes.push_back(levels[l].size());
      for (size_t i = 0; i < levels[l].size(); ++i) {
        const Node& n = *levels[l][i];
        if (l == 0) {
          EXPECT_TRUE(n.leaf);
          EXPECT_EQ(n.Left, nullptr);
          EXPECT_EQ(n.Right, nullptr);
          // Contents are numbered from 1 and positions from 0, so position 0 must hold "a1" with
          // sequence number 1. This pins the leaves to the order of the contents.
          EXPECT_TRUE(n.C.Equals(Make("a" + std::to_string(i + 1), i + 1)));
          continue;
        }
        EXPECT_FALSE(n.leaf);
        ASSERT_NE(n.Left, nullptr);
        // Node i takes its children from positions 2 * i and 2 * i + 1 of the level below.
        // Pointers are compared, not hashes, so a copy of a node with an equal hash would fail
        // here.
        EXPECT_EQ(n.Left, levels[l - 1][2 * i]);
        EXPECT_EQ(n.Left->Parent, &n);
        if (n.Right == nullptr) {
          single.emplace_back(l, i);
          // A lone child is hashed by itself, neither paired with a copy of itself nor carried up
          // unchanged. The next check rules out the second of these outright.
          EXPECT_EQ(n.Hash, Sha256(n.Left->Hash));
          EXPECT_NE(n.Hash, n.Left->Hash);
        } else {
          EXPECT_EQ(n.Right, levels[l - 1][2 * i + 1]);
          EXPECT_EQ(n.Right->Parent, &n);
          EXPECT_EQ(n.Hash, Sha256(n.Left->Hash, n.Right->Hash));
        }
      }
    }
    EXPECT_EQ(sizes, s.level_sizes);
    // The loop accepts a missing right child at any position. This comparison is what confines
    // them to the expected places.
    EXPECT_EQ(single, s.single_child);
    EXPECT_EQ(levels.back().front(), t.Root);
    EXPECT_EQ(t.Root->Parent, nullptr);
  }
}

// Even a single leaf gets a node above it, so the root is the hash of the leaf's hash and differs
// from kL1.
TEST(MerkleTreeTest, OneContentGetsASingleChildRoot) {
  const MerkleTree t = Build(1);
  ASSERT_EQ(t.Leafs.size(), 1u);
  EXPECT_EQ(Hex(t.Leafs[0]->Hash), kL1);
  EXPECT_EQ(t.Root->Left, t.Leafs[0]);
  EXPECT_EQ(t.Root->Right, nullptr);
  EXPECT_EQ(t.MerkleRoot(), Sha256(H(kL1)));
}

// For input that is not hex, the line written is the error message itself; otherwise it is the
// hash in lower case.
struct FindCase {
  std::string hash;
  bool found;
  std::string error;  // empty: no error
  std::string line;   // what Find writes
};

TEST(MerkleTreeTest, FindOverThreeLeaves) {
  std::string upper_root = kRoot3;
  // The upper-case root is found and written back in lower case, so the line comes from the
  // decoded bytes and does not echo the input.
  std::transform(upper_root.begin(), upper_root.end(), upper_root.begin(), ::toupper);
  const std::string l1 = kL1;
  // "a1g" has an odd length too, but the bad character is what gets reported. The cases cut to 62
  // digits and lengthened by "00" are 31 and 33 bytes long: sharing a prefix with a stored hash is
  // not a match.
  const FindCase cases[] = {
      {"abc", false, "odd length hex string", "odd length hex string"},
      {"zz", false, "invalid byte: U+007A 'z'", "invalid byte: U+007A 'z'"},
      {"a1g", false, "invalid byte: U+0067 'g'", "invalid byte: U+0067 'g'"},
      {"", false, "", ""},
      {kRoot3, true, "", kRoot3},
      {upper_root, true, "", kRoot3},
      {kN12, true, "", kN12},
      {kN3, true, "", kN3},
      {kL1, true, "", kL1},
      {kL2, true, "", kL2},
      {kL3, true, "", kL3},
      {l1.substr(0, 62), false, "", l1.substr(0, 62)},
      {l1 + "00", false, "", l1 + "00"},
      {Hex(Sha256("not in the tree")), false, "", Hex(Sha256("not in the tree"))},
  };
  const MerkleTree t = Build(3);
  for (const FindCase& c : cases) {
    SCOPED_TRACE("'" + c.hash + "'");
    Out out;
    auto r = Find(t, c.hash, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.found);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(out.Text(), c.line + "\n");
  }
}

TEST(MerkleTreeTest, FindReachesEveryNode) {
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(std::to_string(n) + " leaves");
    const MerkleTree t = Build(n);
    for (const auto& level : Levels(t)) {
      for (const Node* node : level) {
        Out out;
        auto r = Find(t, Hex(node->Hash), out);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r) << Hex(node->Hash);
      }
    }
    // A leaf hash of a bigger tree that this one does not hold.
    Out out;
    // Index n is the last leaf of the tree over n + 1 contents, the one content this tree lacks.
    // The temporary tree lives until the end of the full expression, so its leaf is still there
    // while Hex reads it.
    auto r = Find(t, Hex(Build(n + 1).Leafs[n]->Hash), out);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
}

TEST(MerkleTreeTest, FindComparesWithTheRecordedRootHash) {
  MerkleTree t = Build(3);
  // No node has this hash, so a hit can come only from the recorded root.
  t.merkleRoot = Sha256("recorded");
  Out out;
  auto r = Find(t, Hex(t.merkleRoot), out);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(MerkleTreeTest, VerifyTreeRecomputesFromContentsOnly) {
  for (int n : {1, 3, 5, 6}) {
    SCOPED_TRACE(std::to_string(n) + " leaves");
    Out out;
    MerkleTree t = Build(n);
    EXPECT_TRUE(t.VerifyTree(out));

    // Stored hashes below the root are never read.
    t.Leafs[0]->Hash = Sha256("tampered");
    // With one leaf, Root->Left is that same leaf, so this overwrites the hash set on the line
    // before.
    t.Root->Left->Hash = Sha256("tampered too");
    EXPECT_TRUE(t.VerifyTree(out));

    const Hash root = t.merkleRoot;
    t.merkleRoot = Sha256("other root");
    EXPECT_FALSE(t.VerifyTree(out));
    // The recorded root is put back so that the last check can fail only because of the changed
    // content.
    t.merkleRoot = root;

    t.Leafs[n - 1]->C = Make("changed", 0);
    EXPECT_FALSE(t.VerifyTree(out));
  }
}

TEST(MerkleTreeTest, VerifyTreeHashesEveryLeafFromItsContent) {
  Out out;
  const MerkleTree t = Build(3);
  const size_t built = out.Lines().size();
  ASSERT_TRUE(t.VerifyTree(out));
  // Hashing a leaf from its content writes the same three lines as during a build, so nine new
  // lines mean that all three leaves were hashed again.
  EXPECT_EQ(out.Lines().size(), built + 9);
}

TEST(MerkleTreeTest, VerifyContent) {
  const Hash root3 = H(kRoot3);
  {
    Out out;
    const MerkleTree t = Build(3);
    EXPECT_TRUE(t.VerifyContent(root3, Make("a3", 3), out));
    EXPECT_TRUE(t.VerifyContent(root3, Make("a1", 1), out));
    EXPECT_FALSE(t.VerifyContent(root3, Make("a4", 4), out));
    // The id matches leaf 3 but the sequence number does not, so the whole content has to be
    // equal.
    EXPECT_FALSE(t.VerifyContent(root3, Make("a3", 4), out));
    // The content is in the tree, yet the root passed in must match as well.
    EXPECT_FALSE(t.VerifyContent(Sha256("other root"), Make("a3", 3), out));
  }
  {
    // The single-child node over leaf 3 no longer matches its child. From
    // leaf 1 the root is checked against that node rehashed from leaf 3's
    // stored hash, so its own stored hash is never read on that path.
    Out out;
    MerkleTree t = Build(3);
    t.Root->Right->Hash = Sha256("tampered");
    EXPECT_FALSE(t.VerifyContent(root3, Make("a3", 3), out));
    EXPECT_TRUE(t.VerifyContent(root3, Make("a1", 1), out));
  }
  {
    // The root is checked against its left child rehashed from the stored
    // hashes of leaves 1 and 2.
    Out out;
    MerkleTree t = Build(3);
    t.Leafs[0]->Hash = Sha256("tampered");
    EXPECT_FALSE(t.VerifyContent(root3, Make("a3", 3), out));
  }
  {
    // Leaves off the path are not rehashed from their contents.
    Out out;
    MerkleTree t = Build(3);
    t.Leafs[0]->C = Make("changed", 0);
    EXPECT_TRUE(t.VerifyContent(root3, Make("a3", 3), out));
    EXPECT_FALSE(t.VerifyContent(root3, Make("a1", 1), out));
  }
  {
    // A leaf met as a child is rehashed from its content, not read.
    Out out;
    MerkleTree t = Build(3);
    t.Leafs[1]->C = Make("changed", 0);
    EXPECT_FALSE(t.VerifyContent(root3, Make("a1", 1), out));
    // Starting from leaf 3, the pair node is rehashed from the stored hashes of leaves 1 and 2,
    // which the changed content did not touch.
    EXPECT_TRUE(t.VerifyContent(root3, Make("a3", 3), out));
  }
  {
    Out out;
    const MerkleTree t = Build(1);
    EXPECT_TRUE(t.VerifyContent(t.MerkleRoot(), Make("a1", 1), out));
  }
}

}  // namespace
}  // namespace pm::merkle
