// What the stored rows decide with no data points, what the view shows, and
// the clear.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tree_fixture.h"

namespace pm::testing {
namespace {

// With no data points: what the stored rows decide, and that they stay.
struct NoDataCase {
  // Labels the case in the generated test name and in failure output.
  std::string_view name;
  // These are views, so the text must outlive the parameters; the row strings below have static
  // storage and do.
  std::vector<std::string_view> rows;  // extended JSON documents for "trees"
  // Expected status of the query by id; the rebuild's 400 is the same in each case.
  int status;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
  // struct's raw bytes.
  friend void PrintTo(const NoDataCase& c, std::ostream* os) { *os << c.name; }
};

class NoDataTest : public TreeTest, public ::testing::WithParamInterface<NoDataCase> {};

// Extended JSON for a 32-byte binary of subtype 0.
constexpr char kB64A[] =
    R"({"$binary":{"base64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","subType":"00"}})";

TEST_P(NoDataTest, QueryAndRebuild) {
  const NoDataCase& c = GetParam();
  for (std::string_view doc : c.rows) ASSERT_TRUE(db().InsertJson("trees", doc));
  // Taken after the inserts and before either request, so the final comparison covers both the
  // query and the rebuild.
  const std::vector<std::string> ids = RowIds();

  // An id that is not hexadecimal: with no tree the answer comes before the
  // lookup, escaped as JSON.
  Answer q = Get("/dsu/merkle/a%3Cb", "/dsu/merkle/a<b");
  EXPECT_EQ(q.r.status, c.status);
  EXPECT_EQ(q.r.body, c.status == 404 ? std::string(R"("a\u003cb")") : std::string());

  Answer rebuilt = Get("/dsu/merkle");
  EXPECT_EQ(rebuilt.r.status, 400);
  EXPECT_EQ(rebuilt.r.body, "");
  EXPECT_NE(rebuilt.out.find("[]\nCreating new tree.\n"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(RowIds(), ids);
}

// Node and parent share the same bytes, and there is no "left" field; that field is all that
// separates this row from the interior one.
const std::string kLeafRow = std::string(R"({"user_id":"test_id","node":)") + kB64A +
                             R"(,"parent":)" + kB64A + "}";
const std::string kInteriorRow = std::string(R"({"user_id":"test_id","node":)") + kB64A +
                                 R"(,"parent":)" + kB64A + R"(,"left":)" + kB64A + "}";
const std::string kOtherUsersLeafRow = std::string(R"({"user_id":"other","node":)") + kB64A +
                                       R"(,"parent":)" + kB64A + "}";

// A stored row of test_id, leaf or interior, turns the 404 into a 400. A row of another user
// counts as no tree, so that case matches NoRows.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoDataTest,
    ::testing::Values(NoDataCase{"NoRows", {}, 404}, NoDataCase{"LeafRow", {kLeafRow}, 400},
                      NoDataCase{"InteriorRowOnly", {kInteriorRow}, 400},
                      NoDataCase{"OtherUsersRowOnly", {kOtherUsersLeafRow}, 404}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TreeTest, ViewShowsTheRowsInTheirForms) {
  PostPoints(2);
  Answer rebuilt = Get("/dsu/merkle");
  ASSERT_EQ(rebuilt.r.status, 200);
  // The concatenation order matters: hashing l2 + l1 would give a different root. Two leaves and
  // one root make the three rows counted below.
  const std::string l1 = Leaf("a1", 1), l2 = Leaf("a2", 2), root = Sha256(l1 + l2);
  EXPECT_NE(rebuilt.out.find("\nCreating new tree.\n"), std::string::npos) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("\nNew root: \n" + SpacedHex(root) + "\n"), std::string::npos)
      << rebuilt.out;

  HttpResponse v = Http("GET", "/dsu/merkle_view");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.Header("X-Total-Count"), "3");
  EXPECT_EQ(v.Header("Content-Type"), "application/json; charset=utf-8");
  // Bodies are compared as exact text, so field order and the form of missing values count: a leaf
  // has null children, while the root has an empty string as parent.
  const std::string leaf1 = R"({"user_id":"test_id","node":")" + Base64(l1) + R"(","parent":")" +
                            Base64(root) + R"(","left":null,"right":null})";
  const std::string leaf2 = R"({"user_id":"test_id","node":")" + Base64(l2) + R"(","parent":")" +
                            Base64(root) + R"(","left":null,"right":null})";
  const std::string top = R"({"user_id":"test_id","node":")" + Base64(root) +
                          R"(","parent":"","left":")" + Base64(l1) + R"(","right":")" +
                          Base64(l2) + R"("})";
  EXPECT_EQ(v.body, "[" + leaf1 + "," + leaf2 + "," + top + "]");
}

TEST_F(TreeTest, ViewShowsOnlyTheActingUsersRowsAndTheNextWriteRemovesOthers) {
  ASSERT_TRUE(db().InsertJson("trees", kOtherUsersLeafRow));
  HttpResponse v = Http("GET", "/dsu/merkle_view");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "[]");
  // The header counts just the acting user's rows, as the collection does hold one row here.
  EXPECT_EQ(v.Header("X-Total-Count"), "0");

  PostPoints(2);
  // Querying an id that is not in the tree still writes the tree, and that write removes the other
  // user's row.
  EXPECT_EQ(Get("/dsu/merkle/00").r.status, 404);
  EXPECT_EQ(db().Count("trees", R"({"user_id":"other"})"), 0);
  EXPECT_EQ(Rows(), ExpectedRows(Leaves(2)));
}

TEST_F(TreeTest, ClearRemovesTheRowsAndTheNextQueryStoresThemAgain) {
  PostPoints(2);
  ASSERT_EQ(Get("/dsu/merkle").r.status, 200);
  // Inserted after the rebuild, because a tree write would have removed it; the zero count below
  // then shows that clearing covers the rows of every user.
  ASSERT_TRUE(db().InsertJson("trees", kOtherUsersLeafRow));

  HttpResponse cleared = Http("GET", "/dsu/merkle_clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, Quoted("Success!"));
  EXPECT_EQ(db().Count("trees"), 0);
  HttpResponse v = Http("GET", "/dsu/merkle_view");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "[]");
  EXPECT_EQ(v.Header("X-Total-Count"), "0");

  // Clearing a collection that is already gone succeeds as well.
  EXPECT_EQ(Http("GET", "/dsu/merkle_clear").status, 200);

  const std::vector<Row> want = ExpectedRows(Leaves(2));
  // The id comes from the computed rows because the collection is empty now. The query finds 0
  // stored leaves, builds the tree from the two points and answers from it.
  Answer a = Get("/dsu/merkle/" + Hex(*want.back().node));
  EXPECT_EQ(a.r.status, 200);
  EXPECT_NE(a.out.find("Leafs: 0\nCreating new tree.\n"), std::string::npos) << a.out;
  EXPECT_EQ(Rows(), want);
}

}  // namespace
}  // namespace pm::testing
