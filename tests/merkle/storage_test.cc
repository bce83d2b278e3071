// Tree rows without a database: the rows of built trees, trees put together
// from rows, and rows that must not be taken.
#include "merkle/storage.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/hex.h"
#include "json/writer.h"
#include "merkle/content.h"
#include "merkle/sha256.h"
#include "merkle/tree.h"
#include "merkle/row_check.h"
#include "output/line_sink.h"
#include "known_hashes.h"

namespace pm::merkle {
namespace {

using namespace known;

using Bytes = std::optional<std::string>;

// The worked example over a1, a2, a3.

std::vector<Content> Contents(int n, std::string_view prefix = "a") {
  std::vector<Content> cs;
  for (int i = 1; i <= n; ++i) {
    cs.emplace_back(M_DataPoint{Header2{std::string(prefix) + std::to_string(i), {i}}});
  }
  return cs;
}

MerkleTree Build(int n, std::string_view prefix = "a") {
  output::CaptureSink sink;
  output::LineBatch out(sink);
  auto t = NewTree(Contents(n, prefix), out);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

bool Found(const MerkleTree& t, const Hash& h) {
  output::CaptureSink sink;
  output::LineBatch out(sink);
  auto r = Find(t, codec::HexEncode(h), out);
  EXPECT_TRUE(r.has_value());
  return r.value_or(false);
}

TEST(SerializeTest, ThreeLeavesGiveTheRowsOfTheWorkedExample) {
  const std::vector<TreeJSON> rows = Serialize(Build(3));
  const Bytes none;
  const std::vector<TreeJSON> want = {
      {"test_id", H(kL1), H(kN12), none, none},
      {"test_id", H(kL2), H(kN12), none, none},
      {"test_id", H(kL3), H(kN3), none, none},
      {"test_id", H(kN12), H(kRoot3), H(kL1), H(kL2)},
      {"test_id", H(kN3), H(kRoot3), H(kL3), none},
      {"test_id", H(kRoot3), std::string(), H(kN12), H(kN3)},
  };
  EXPECT_EQ(rows, want);
}

// Row kinds in row order: L a leaf row (no children), P a pair node's row
// (left and right), S a single-child node's row (left only).
struct ShapeCase {
  int leaves;
  std::string_view kinds;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.leaves << " leaves"; }
};

class SerializeShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SerializeShapeTest, RowsComeLevelByLevelAndLinkUp) {
  const ShapeCase& c = GetParam();
  const MerkleTree tree = Build(c.leaves);
  const std::vector<TreeJSON> rows = Serialize(tree);
  ASSERT_EQ(rows.size(), c.kinds.size());
  EXPECT_EQ(TreeRowCount(c.leaves), c.kinds.size());

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const TreeJSON& r = rows[i];
    EXPECT_EQ(r.UserID, "test_id");
    ASSERT_TRUE(r.Node.has_value());
    ASSERT_EQ(r.Node->size(), kHashSize);
    switch (c.kinds[i]) {
      case 'L':
        EXPECT_EQ(*r.Node, tree.Leafs[i]->Hash);
        EXPECT_FALSE(r.Left.has_value());
        EXPECT_FALSE(r.Right.has_value());
        break;
      case 'P':
        ASSERT_TRUE(r.Left && r.Right);
        EXPECT_EQ(*r.Node, Sha256(*r.Left, *r.Right));
        break;
      case 'S':
        ASSERT_TRUE(r.Left.has_value());
        EXPECT_FALSE(r.Right.has_value());
        EXPECT_EQ(*r.Node, Sha256(*r.Left));
        break;
    }
    // Every row but the root names as parent a later row that names it as a
    // child.
    if (i + 1 == rows.size()) {
      EXPECT_EQ(r.Parent, Bytes(std::string())) << "the root row's parent has zero length";
      EXPECT_EQ(*r.Node, tree.merkleRoot);
      continue;
    }
    int parents = 0;
    for (size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[j].Left == r.Node || rows[j].Right == r.Node) {
        ++parents;
        EXPECT_EQ(r.Parent, rows[j].Node);
      }
    }
    EXPECT_EQ(parents, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneToEightLeaves, SerializeShapeTest,
    ::testing::Values(ShapeCase{1, "LS"}, ShapeCase{2, "LLP"}, ShapeCase{3, "LLLPSP"},
                      ShapeCase{4, "LLLLPPP"}, ShapeCase{5, "LLLLLPPSPSP"},
                      ShapeCase{6, "LLLLLLPPPPSP"}, ShapeCase{7, "LLLLLLLPPPSPPP"},
                      ShapeCase{8, "LLLLLLLLPPPPPPP"}),
    [](const auto& info) { return std::to_string(info.param.leaves); });

TEST(TreeRowCountTest, MatchesTheLevelSizes) {
  const size_t want[] = {0, 2, 3, 6, 7, 11, 12, 14, 15};
  for (size_t n = 0; n < std::size(want); ++n) EXPECT_EQ(TreeRowCount(n), want[n]) << n;
  // 1000, 500, 250, 125, 63, 32, 16, 8, 4, 2, 1
  EXPECT_EQ(TreeRowCount(1000), 2001u);
}

class DeserializeTest : public ::testing::TestWithParam<int> {};

TEST_P(DeserializeTest, PutsTheStoredTreeTogetherAgain) {
  const int n = GetParam();
  const MerkleTree built = Build(n);
  const std::vector<TreeJSON> rows = Serialize(built);

  auto got = Deserialize(rows, Contents(n));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const MerkleTree& t = *got;
  EXPECT_EQ(t.merkleRoot, built.merkleRoot);
  ASSERT_NE(t.Root, nullptr);
  EXPECT_EQ(t.Root->Hash, built.merkleRoot);
  EXPECT_EQ(t.Root->Parent, nullptr);

  // Leafs: every node in row order, leaves first with their contents.
  ASSERT_EQ(t.Leafs.size(), rows.size());
  EXPECT_EQ(t.Leafs.back(), t.Root);
  const std::vector<Content> cs = Contents(n);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(t.Leafs[i]->Hash, *rows[i].Node);
    EXPECT_EQ(t.Leafs[i]->leaf, i < cs.size());
    if (i < cs.size()) {
      EXPECT_TRUE(t.Leafs[i]->C.Equals(cs[i]));
    }
    EXPECT_TRUE(Found(t, *rows[i].Node));
  }
  EXPECT_FALSE(Found(t, Sha256("no node has this hash")));

  // Every leaf climbs through its parents to the root, each node matching
  // its children.
  output::CaptureSink sink;
  output::LineBatch out(sink);
  for (const Content& c : cs) EXPECT_TRUE(t.VerifyContent(built.merkleRoot, c, out));

  // The links are those of the stored tree: its rows come back unchanged.
  EXPECT_EQ(Serialize(t), rows);
}

INSTANTIATE_TEST_SUITE_P(OneToEightLeaves, DeserializeTest, ::testing::Range(1, 9));

TEST(DeserializeTest, TakesStoredHashesAsTheyAre) {
  // Rows stored over a1..a4, contents now b1..b4: the stored hashes are
  // served, the new contents' leaf hashes are not in the tree.
  const MerkleTree stored = Build(4, "a");
  const MerkleTree now = Build(4, "b");
  auto t = Deserialize(Serialize(stored), Contents(4, "b"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->merkleRoot, stored.merkleRoot);
  EXPECT_TRUE(Found(*t, stored.Leafs[2]->Hash));
  EXPECT_FALSE(Found(*t, now.Leafs[2]->Hash));
  EXPECT_TRUE(t->Leafs[2]->C.Equals(Contents(4, "b")[2]));
}

// Rows that cannot be the tree over the given contents: Deserialize refuses
// them (so LoadTree builds anew) and reads nothing outside them.
struct BadRowsCase {
  std::string_view name;
  int stored_leaves;
  int contents;
  void (*spoil)(std::vector<TreeJSON>& rows);
  friend void PrintTo(const BadRowsCase& c, std::ostream* os) { *os << c.name; }
};

class BadRowsTest : public ::testing::TestWithParam<BadRowsCase> {};

TEST_P(BadRowsTest, AreRefused) {
  const BadRowsCase& c = GetParam();
  std::vector<TreeJSON> rows = Serialize(Build(c.stored_leaves));
  c.spoil(rows);
  EXPECT_FALSE(CheckTreeRows(rows, c.contents).has_value());
  auto t = Deserialize(rows, Contents(c.contents));
  EXPECT_FALSE(t.has_value());
}

void Keep(std::vector<TreeJSON>&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRowsTest,
    ::testing::Values(
        // A write that stopped part-way.
        BadRowsCase{"LastRowMissing", 4, 4, [](auto& r) { r.pop_back(); }},
        BadRowsCase{"OnlyTheLeafRows", 4, 4, [](auto& r) { r.resize(4); }},
        BadRowsCase{"OneLeafRowOnly", 1, 1, [](auto& r) { r.resize(1); }},
        // Rows of two trees, or one row too many.
        BadRowsCase{"TwoTrees", 3, 3,
                    [](auto& r) {
                      const auto copy = r;
                      r.insert(r.end(), copy.begin(), copy.end());
                    }},
        BadRowsCase{"ExtraRow", 4, 4, [](auto& r) { r.push_back(r.front()); }},
        // The rows of a tree over another number of leaves.
        BadRowsCase{"FourLeafTreeThreeContents", 4, 3, Keep},
        BadRowsCase{"ThreeLeafTreeFourContents", 3, 4, Keep},
        BadRowsCase{"NoContents", 2, 0, Keep},
        // A root hash of 31 bytes, consistently linked.
        BadRowsCase{"ShortRootHash", 2, 2,
                    [](auto& r) {
                      r[2].Node->pop_back();
                      r[0].Parent = r[1].Parent = r[2].Node;
                    }},
        BadRowsCase{"NodeAbsent", 2, 2, [](auto& r) { r[1].Node.reset(); }},
        // Right number of rows, but not linked as the pairing needs.
        BadRowsCase{"LeafRowsSwapped", 4, 4, [](auto& r) { std::swap(r[0], r[1]); }},
        BadRowsCase{"InteriorRowsSwapped", 4, 4, [](auto& r) { std::swap(r[4], r[5]); }},
        BadRowsCase{"LeafRowWithAChild", 3, 3, [](auto& r) { r[2].Left = r[0].Node; }},
        BadRowsCase{"RightOnASingleChildRow", 3, 3, [](auto& r) { r[4].Right = r[0].Node; }},
        BadRowsCase{"WrongParent", 4, 4, [](auto& r) { r[3].Parent = r[4].Node; }},
        // Links that hold a node's hash and more, or less, or an empty right:
        // only the same 32 bytes link.
        BadRowsCase{"LeftLongerThanItsChild", 4, 4, [](auto& r) { r[4].Left->push_back('x'); }},
        BadRowsCase{"ParentShorterThanItsRow", 4, 4, [](auto& r) { r[0].Parent->pop_back(); }},
        BadRowsCase{"EmptyRightOnASingleChildRow", 3, 3, [](auto& r) { r[4].Right = ""; }},
        BadRowsCase{"RootParentOfAHash", 2, 2, [](auto& r) { r[2].Parent = r[0].Node; }},
        BadRowsCase{"RootParentAbsent", 2, 2, [](auto& r) { r[2].Parent.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeserializeTest, BuildInteriorStopsAtTheEndOfTheRows) {
  // Called directly with rows that end before the root.
  std::vector<TreeJSON> rows = Serialize(Build(4));
  rows.resize(5);
  NodeSet nodes;
  std::vector<Node*> leaves;
  for (int i = 0; i < 4; ++i) {
    Node& n = nodes.emplace_back();
    n.leaf = true;
    n.Hash = *rows[i].Node;
    leaves.push_back(&n);
  }
  size_t idx = 4;
  auto interior = buildInterior(leaves, rows, idx, nodes);
  EXPECT_FALSE(interior.has_value());
  EXPECT_LE(idx, rows.size());
}

// Rows read back in another order are sorted by the place their write gave
// them; rows without one go last, in the order read; rows in order stay.
TEST(PutInWriteOrderTest, SortsByWriteOrderAndKeepsTheUnknownLast) {
  const std::vector<TreeJSON> written = Serialize(Build(5));  // 11 rows
  const auto placed = [](const TreeJSON& row, int place) {
    StoredRow r(row);
    if (place >= 0) {
      r.WriteOrder.object_id[10] = static_cast<uint8_t>(place >> 8);
      r.WriteOrder.object_id[11] = static_cast<uint8_t>(place);
      r.WriteOrder.known = true;
    }
    return r;
  };
  // Read back: the rows from 8 on first, then 0 to 7 with the last two
  // without a known place; place 300 needs both bytes to sort right.
  StoredRows rows;
  const std::vector<int> read_order = {8, 9, 10, 0, 1, 2, 3, 4, 5, 6, 7};
  for (const int i : read_order) rows.push_back(placed(written[i], i >= 6 ? -1 : i == 10 ? 300 : i));
  EXPECT_FALSE(CheckTreeRows(rows, 5).has_value());
  ASSERT_TRUE(PutInWriteOrder(rows));
  // Known places 0..5, 8, 9, 300 (row 10), then 6 and 7 as read.
  const std::vector<int> want = {0, 1, 2, 3, 4, 5, 8, 9, 10, 6, 7};
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].Node.hash(), *written[want[i]].Node) << i;
  }
  EXPECT_FALSE(PutInWriteOrder(rows));
  EXPECT_EQ(rows[9].Node.hash(), *written[6].Node);

  // With every place known, the rows are those of the tree again.
  StoredRows all;
  for (const int i : read_order) all.push_back(placed(written[i], i));
  ASSERT_TRUE(PutInWriteOrder(all));
  EXPECT_TRUE(CheckTreeRows(all, 5).has_value());
  auto tree = Deserialize(all, Contents(5));
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->MerkleRoot(), *written.back().Node);
}

}  // namespace
}  // namespace pm::merkle
