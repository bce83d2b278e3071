/*
 * Tests building, searching, verifying and rebuilding the Merkle tree, with no database behind it.
 * Most tests build a tree over a1, a2, … and compare its hashes with the ones worked out by hand,
 * or climb its Parent links level by level. The tree calls write their lines to a batch, which the
 * tests capture to count or compare the text. Several tests overwrite a stored hash or a content
 * on purpose, to show which values a check recomputes and which it reads as stored. The last tests
 * cover where the nodes lie in memory, since the links between them are plain pointers.
 */
#include "merkle/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "codec/hex.h"
#include "merkle/content.h"
#include "merkle/row_check.h"
#include "merkle/sha256.h"
#include "output/line_sink.h"
#include "known_hashes.h"

namespace pm::merkle {
namespace {

using namespace known;

constexpr char kNoContent[] = "Error: cannot construct tree with no content.";

std::string Hex(std::string_view bytes) { return codec::HexEncode(bytes); }

// Both arguments go into the leaf text and so into the leaf hash: Make("a3", 4) is another content
// than Make("a3", 3).
Content Make(std::string id, int64_t seq) {
  return Content(M_DataPoint{Header2{std::move(id), {seq}}});
}

// The contents a1, a2, ... an with the sequence numbers 1, 2, ... n.
std::vector<Content> Contents(int n) {
  std::vector<Content> cs;
  for (int i = 1; i <= n; ++i) cs.push_back(Make("a" + std::to_string(i), i));
  return cs;
}

// A batch over a sink that keeps what was written.
class Out {
 public:
  operator output::LineBatch&() { return batch_; }
  std::string Text() {
    // Lines may still be waiting in the batch, so they are pushed to the sink before it is read.
    batch_.Flush();
    return sink_.Text();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t start = 0;
    // Takes the text between newlines: "a\nb\n" gives "a" and "b" and leaves start at 4, the size
    // of the text. A last line without its newline leaves start short of the size, which the check
    // below reports.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends inside a line";
    return lines;
  }

 private:
  // Declared before batch_, which is constructed with a reference to it; members are initialised
  // in this order and destroyed in reverse.
  output::CaptureSink sink_;
  output::LineBatch batch_{sink_};
};

// Building writes to a batch of its own, so a test's own Out counts only the lines of the calls
// the test makes itself.
MerkleTree Build(int n) {
  Out out;
  auto t = NewTree(Contents(n), out);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// The levels of a tree built by NewTree, leaves first and the root last,
// found by climbing the Parent links.
std::vector<std::vector<const Node*>> Levels(const MerkleTree& t) {
  std::vector<std::vector<const Node*>> levels;
  levels.emplace_back(t.Leafs.begin(), t.Leafs.end());
  // A level of one node is the root only if that node has no parent. In a one-leaf tree the leaf
  // level also has size 1, yet the root is still above it. Leafs must not be empty and must hold
  // leaves only, so a tree put together from rows does not fit here.
  while (levels.back().size() > 1 || levels.back().front()->Parent != nullptr) {
    const auto& below = levels.back();
    std::vector<const Node*> up;
    // Even positions hold the left children, so each parent is taken once, with or without a right
    // child: 5 leaves give the parents of 0, 2 and 4.
    for (size_t i = 0; i < below.size(); i += 2) {
      if (below[i]->Parent == nullptr) {
        ADD_FAILURE() << "node without a parent below the root";
        return levels;
      }
      up.push_back(below[i]->Parent);
    }
    // This may move the vectors inside levels, so below must not be used after it; the next round
    // takes a new reference.
    levels.push_back(std::move(up));
  }
  return levels;
}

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
  // The sizes pick different shapes: 2 is one plain pair, so its root is the pair's own hash; 3
  // has a single-child node above the leaves, 5 has one on each of two levels, and 6 has one on
  // the second level only.
  const std::pair<int, const char*> cases[] = {
      {2, kN12},
      {3, kRoot3},
      {5, kRoot5},
      {6, "a8f4358274664b6134cb8d7385e19d86ec7abdf5f0d0d895188e5f5cda5f9cea"},
  };
  for (const auto& [n, root] : cases) {
    const MerkleTree t = Build(n);
    EXPECT_EQ(Hex(t.MerkleRoot()), root) << n << " leaves";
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

struct Shape {
  int leaves;
  std::vector<size_t> level_sizes;                       // leaves first, root last
  std::vector<std::pair<size_t, size_t>> single_child;  // (level, position)
};

TEST(MerkleTreeTest, ShapesOfSmallTrees) {
  // Each level has half the nodes of the one below, rounded up, and an odd level leaves its last
  // node as a single child. With 5 leaves the levels are 5, 3, 2, 1: the fifth leaf is alone under
  // (1, 2), and that node is alone under (2, 1). One leaf is the exception to stopping at size 1:
  // it still gets a root above it.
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
          EXPECT_TRUE(n.C.Equals(Make("a" + std::to_string(i + 1), i + 1)));
          continue;
        }
        EXPECT_FALSE(n.leaf);
        ASSERT_NE(n.Left, nullptr);
        // Node i of a level has the nodes 2i and 2i + 1 of the level below as children, and the
        // links must agree in both directions.
        EXPECT_EQ(n.Left, levels[l - 1][2 * i]);
        EXPECT_EQ(n.Left->Parent, &n);
        if (n.Right == nullptr) {
          single.emplace_back(l, i);
          // A lone child's hash is hashed once more, neither passed up unchanged nor paired with
          // itself.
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
    EXPECT_EQ(single, s.single_child);
    EXPECT_EQ(levels.back().front(), t.Root);
    EXPECT_EQ(t.Root->Parent, nullptr);
  }
}

TEST(MerkleTreeTest, OneContentGetsASingleChildRoot) {
  const MerkleTree t = Build(1);
  ASSERT_EQ(t.Leafs.size(), 1u);
  EXPECT_EQ(Hex(t.Leafs[0]->Hash), kL1);
  EXPECT_EQ(t.Root->Left, t.Leafs[0]);
  EXPECT_EQ(t.Root->Right, nullptr);
  EXPECT_EQ(t.MerkleRoot(), Sha256(H(kL1)));
}

struct FindCase {
  std::string hash;
  bool found;
  std::string error;  // empty: no error
  std::string line;   // what Find writes
};

TEST(MerkleTreeTest, FindOverThreeLeaves) {
  // Find must accept upper-case digits, but the line it writes is in lower case, so the expected
  // line is not simply the argument.
  std::string upper_root = kRoot3;
  std::transform(upper_root.begin(), upper_root.end(), upper_root.begin(), ::toupper);
  const std::string l1 = kL1;
  // A character that is no hex digit is reported before an odd length: "a1g" has both faults and
  // gets the invalid byte message. The cut and the lengthened leaf hash decode to 31 and 33 bytes;
  // they are valid hex but must not match on a shared prefix.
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
    // One line is written in each case, the error message included; a new Out per case lets the
    // whole text be compared.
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
    // Leaf n of the tree over n + 1 contents is the one added last: for n = 3 it is the leaf of
    // a4, which this tree lacks.
    auto r = Find(t, Hex(Build(n + 1).Leafs[n]->Hash), out);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
}

TEST(MerkleTreeTest, FindComparesWithTheRecordedRootHash) {
  MerkleTree t = Build(3);
  // No node has this hash, so Find can only meet it in merkleRoot itself.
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
    // With one leaf, Root->Left is that same leaf, so this overwrites the hash set just above.
    t.Root->Left->Hash = Sha256("tampered too");
    EXPECT_TRUE(t.VerifyTree(out));

    const Hash root = t.merkleRoot;
    t.merkleRoot = Sha256("other root");
    EXPECT_FALSE(t.VerifyTree(out));
    // The right root goes back first, so that the last check can fail only because of the changed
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
  // Nine more lines, three for each of the three leaves, as when building: the leaf texts were
  // hashed again.
  EXPECT_EQ(out.Lines().size(), built + 9);
}

TEST(MerkleTreeTest, VerifyContent) {
  const Hash root3 = H(kRoot3);
  {
    Out out;
    const MerkleTree t = Build(3);
    EXPECT_TRUE(t.VerifyContent(root3, Make("a3", 3), out));
    EXPECT_TRUE(t.VerifyContent(root3, Make("a1", 1), out));
    // A content must match a leaf in both id and sequence number, and the climb must end at the
    // root the caller passes. So a4, a3 with the number 4, and the right a3 against another root
    // are all refused.
    EXPECT_FALSE(t.VerifyContent(root3, Make("a4", 4), out));
    EXPECT_FALSE(t.VerifyContent(root3, Make("a3", 4), out));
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
    // The leaf is looked up by its content, and after the change no leaf holds a1.
    EXPECT_FALSE(t.VerifyContent(root3, Make("a1", 1), out));
  }
  {
    // A leaf met as a child is rehashed from its content, not read.
    Out out;
    MerkleTree t = Build(3);
    t.Leafs[1]->C = Make("changed", 0);
    EXPECT_FALSE(t.VerifyContent(root3, Make("a1", 1), out));
    // From leaf 3, the node over leaves 1 and 2 is rehashed from their stored hashes, which have
    // not changed, so the new content of leaf 2 goes unseen.
    EXPECT_TRUE(t.VerifyContent(root3, Make("a3", 3), out));
  }
  {
    Out out;
    const MerkleTree t = Build(1);
    EXPECT_TRUE(t.VerifyContent(t.MerkleRoot(), Make("a1", 1), out));
  }
}

TEST(MerkleTreeTest, RebuildTreeWithEmptyListKeepsTheTree) {
  Out out;
  MerkleTree t = Build(3);
  // The pointers are kept, not only the hash, to show that the old nodes themselves stay and were
  // not replaced by equal ones.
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
  // Counted before the Find below, which writes a line of its own.
  EXPECT_EQ(out.Lines().size(), 15u);
  // With five leaves the third is paired with the fourth, so the single-child node over it is
  // gone.
  auto found = Find(t, kN3, out);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
}

TEST(MerkleTreeTest, RebuildTreeRehashesItsOwnLeaves) {
  Out out;
  MerkleTree t = Build(3);
  t.Leafs[1]->Hash = Sha256("tampered");
  t.merkleRoot = Sha256("other root");
  // The contents come from the tree's own leaves; the leaf hash and the root overwritten above are
  // both worked out again.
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
  // The moved-from tree is left empty, and Find and VerifyTree must answer false on it without
  // following its null Root.
  EXPECT_EQ(a.Root, nullptr);
  EXPECT_TRUE(a.Leafs.empty());
  EXPECT_FALSE(*Find(a, Hex(b.Leafs[4]->Hash), out));
  EXPECT_FALSE(a.VerifyTree(out));

  MerkleTree c = Build(2);
  // Move assignment onto a tree that already has nodes: the two-leaf tree gives way to the
  // five-leaf one, and the links must still lead to living nodes.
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
    // Pointers to nodes are kept while more are added, which relies on the set leaving earlier
    // nodes in place.
    all.push_back(&n);
  }
  // Adds a parent after its children and links both ways; right is null for a single-child node.
  // The calls below go from the lower level up, so the root lands last in all.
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

  // No root hash is passed: the tree takes it from the root node. The pointers in root and all
  // must stay valid when the set is moved in.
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
  // One line for each node listed: three leaves, two nodes above them and the root. The root's
  // line ends right after its hash, with no id.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 6);
  EXPECT_NE(listing.find("leaf=false hash=" + std::string(kRoot3) + "\n"), std::string::npos);

  // Rebuilding must take only the entries marked as leaves: the six in Leafs become three again,
  // and the root stays the same.
  ASSERT_TRUE(t.RebuildTree(out).has_value());
  EXPECT_EQ(t.Leafs.size(), 3u);
  EXPECT_EQ(Hex(t.MerkleRoot()), kRoot3);
}

TEST(MerkleTreeTest, StringListsOneLinePerLeaf) {
  EXPECT_EQ(Build(2).String(),
            "leaf=true hash=" + std::string(kL1) + " id=\"a1\" sequence_id=1\n" +
                "leaf=true hash=" + std::string(kL2) + " id=\"a2\" sequence_id=2\n");

  // A newline in an id is written as an escape; otherwise this leaf would take two lines.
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
    // The nodes are all different, so if the first and last lie exactly size - 1 places apart, no
    // place between them is left over. For 5 leaves that is 5 + 3 + 2 + 1 = 11 nodes and a
    // distance of 10.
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
  // Only the two reserved nodes are compared by address, as only they are known to share one
  // array.
  EXPECT_EQ(made[1] - made[0], 1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(made[i]->Hash, "node " + std::to_string(i));
  NodeSet moved = std::move(nodes);
  EXPECT_EQ(moved.size(), 100u);
  // Read through a pointer taken before the move: moving the set must hand over its nodes without
  // relocating them.
  EXPECT_EQ(made[99]->Hash, "node 99");
}

}  // namespace
}  // namespace pm::merkle
