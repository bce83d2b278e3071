// Which rows a hash query takes or writes, and in which order it reads the
// data points.
#include <bson/bson.h>

#include <string>
#include <vector>

#include "tree_fixture.h"

namespace pm::testing {
namespace {

class TreeSizeTest : public TreeTest, public ::testing::WithParamInterface<int> {};

TEST_P(TreeSizeTest, FirstQueryStoresTheTreeAndTheSecondTakesIt) {
  const int n = GetParam();
  PostPoints(n);
  const std::vector<Row> want = ExpectedRows(Leaves(n));
  const std::string root = Hex(*want.back().node);

  Answer first = Get("/dsu/merkle/" + root);
  EXPECT_EQ(first.r.status, 200);
  EXPECT_EQ(first.r.body, Quoted(root));
  EXPECT_NE(first.out.find("\nLeafs: 0\nCreating new tree.\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\nRoot: \n" + SpacedHex(*want.back().node) + "\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(Rows(), want);
  const std::vector<std::string> ids = RowIds();

  // Every node's hash is found, from the stored rows, which stay as written.
  for (const Row& row : want) {
    Answer again = Get("/dsu/merkle/" + Hex(*row.node));
    EXPECT_EQ(again.r.status, 200) << Hex(*row.node);
    EXPECT_NE(again.out.find("Leafs: " + std::to_string(n) + "\nLoading tree.\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("Creating new tree."), std::string::npos) << again.out;
  }
  EXPECT_EQ(RowIds(), ids);

  Answer absent = Get("/dsu/merkle/" + Hex(Sha256("nothing")));
  EXPECT_EQ(absent.r.status, 404);
  EXPECT_EQ(absent.r.body, Quoted(Hex(Sha256("nothing"))));
}

INSTANTIATE_TEST_SUITE_P(OneToFiveDataPoints, TreeSizeTest, ::testing::Range(1, 6));

// A tree of more rows than two bulk inserts take (8192 each) is written in
// three, one after another: every row is stored once, in the order of the
// rows (their _ids grow with it), and the next query takes them.
TEST_F(TreeTest, ATreeOfSeveralInsertsIsStoredWholeInRowOrder) {
  constexpr int kPoints = 8200;  // 16 403 rows
  PostPoints(kPoints);
  const std::vector<Row> want = ExpectedRows(Leaves(kPoints));
  ASSERT_GT(want.size(), 2 * 8192u);
  const std::string root = Hex(*want.back().node);

  const Answer first = Get("/dsu/merkle/" + root);
  EXPECT_EQ(first.r.status, 200);
  EXPECT_NE(first.out.find("\nCreating new tree.\n"), std::string::npos);
  const std::vector<Row> stored = Rows("{}", R"({"sort": {"_id": 1}})");
  EXPECT_EQ(stored.size(), want.size());
  EXPECT_TRUE(stored == want);  // the rows alone: thousands too many to print

  const Answer again = Get("/dsu/merkle/" + Hex(*want[kPoints].node));
  EXPECT_EQ(again.r.status, 200);
  EXPECT_NE(again.out.find("Leafs: " + std::to_string(kPoints) + "\nLoading tree.\n"),
            std::string::npos);
}

// A database may hand rows back in another order than it stored them
// (FerretDB on PostgreSQL did, for large trees). Stored here in
// reverse, the rows still carry the _ids of their write, so the query takes
// them as written instead of building and writing anew, and the view shows
// them as written. With one data point the reverse order would fit a tree no
// better: it swaps the leaf and the root.
TEST_F(TreeTest, RowsReadBackOutOfOrderAreTakenInTheOrderWritten) {
  PostPoints(5);
  const std::vector<Row> want = ExpectedRows(Leaves(5));
  ASSERT_EQ(Get("/dsu/merkle").r.status, 200);
  const HttpResponse view_as_written = Http("GET", "/dsu/merkle_view");
  ASSERT_EQ(view_as_written.status, 200);
  std::vector<std::string> written;
  for (const auto& doc : db().Find("trees")) written.push_back(db().ToJson(doc.get()));
  ASSERT_EQ(written.size(), want.size());
  ASSERT_EQ(Http("GET", "/dsu/merkle_clear").status, 200);
  for (auto doc = written.rbegin(); doc != written.rend(); ++doc) {
    ASSERT_TRUE(db().InsertJson("trees", *doc));
  }
  const std::vector<std::string> reversed_ids = RowIds();
  EXPECT_EQ(Http("GET", "/dsu/merkle_view").body, view_as_written.body);

  for (const Row& row : {want.front(), want[6], want.back()}) {
    Answer a = Get("/dsu/merkle/" + Hex(*row.node));
    EXPECT_EQ(a.r.status, 200) << Hex(*row.node);
    EXPECT_NE(a.out.find("Leafs: 5\nLoading tree.\n"), std::string::npos) << a.out;
    EXPECT_EQ(a.out.find("Creating new tree."), std::string::npos) << a.out;
  }
  EXPECT_EQ(Get("/dsu/merkle/" + Hex(Sha256("nothing"))).r.status, 404);
  EXPECT_EQ(RowIds(), reversed_ids);
}

TEST_F(TreeTest, WorkedExampleRoots) {
  // The roots of the worked example over a1, a2, a3 and over a1..a5.
  PostPoints(3);
  EXPECT_EQ(Get("/dsu/merkle/963e969b9ffdf77d59facd0e79457c8d8aacfdf97acb131752912973104ff641")
                .r.status,
            200);
  Post("a4", 4, 4);
  Post("a5", 5, 5);
  EXPECT_EQ(Get("/dsu/merkle/e8bcaa9aa6c7d6287bd46449f13f0eea6410004c9e3847a115c3e3cbbcc4a12b")
                .r.status,
            200);
  EXPECT_EQ(Rows().size(), 11u);
}

TEST_F(TreeTest, ReadsDataPointsOldestFirstTiesInInsertionOrder) {
  // Created out of order; thirty with the same instant (enough that a sort
  // which does not keep ties in order shows it); an id holding a line feed,
  // which must not split the line.
  Post("c", 3, 30);
  Post("a", 1, 10);
  std::string want_line = "[{{a {1}}}";
  std::vector<std::string> want_leaves = {Leaf("a", 1)};
  for (int i = 0; i < 30; ++i) {
    const std::string id = "t" + std::to_string(100 - i);  // t100, t99, ...
    Post(id, i, 20);
    want_line += " {{" + id + " {" + std::to_string(i) + "}}}";
    want_leaves.push_back(Leaf(id, i));
  }
  Post("x\\ny", 5, 40);
  want_line += " {{c {3}}} {{x%0Ay {5}}}]\n";
  want_leaves.push_back(Leaf("c", 3));

  Answer a = Get("/dsu/merkle/00");
  EXPECT_NE(a.out.find(want_line), std::string::npos) << a.out;
  const std::vector<Row> rows = Rows();
  ASSERT_GE(rows.size(), want_leaves.size());
  for (size_t i = 0; i < want_leaves.size(); ++i) EXPECT_EQ(rows[i].node, want_leaves[i]) << i;
}

// Another program may store creation times that are not dates, or none: the
// leaves then follow the database's own sort of mixed types, ties by _id.
TEST_F(TreeTest, CreationTimesOfOtherTypesAreOrderedAsTheDatabaseSortsThem) {
  const char* created[] = {
      R"({"$date": "2020-01-02T00:00:00Z"})", R"("b text")", "5", "null", R"({"$date": "2019-06-01T00:00:00Z"})",
      "true", R"("a text")", "2.5", "", "false", "-7", "null"};
  int seq = 0;
  for (const char* c : created) {
    ++seq;
    const std::string field = *c != '\0' ? std::string(R"(, "creation_date_time": )") + c : "";
    ASSERT_TRUE(db().InsertJson(
        "dataPoints", R"({"header": {"id": "m)" + std::to_string(seq) + R"(", "user_id": "test_id")" +
                          field + R"(, "additional_properties": {"sequence_id": )" +
                          std::to_string(seq) + "}}}"));
  }
  std::vector<std::string> want;
  for (const pm::db::Bson& doc : db().Find("dataPoints", R"({"header.user_id": "test_id"})",
                                           R"({"sort": {"header.creation_date_time": 1, "_id": 1}})")) {
    bson_iter_t it, id, s;
    ASSERT_TRUE(bson_iter_init(&it, doc.get()) && bson_iter_find_descendant(&it, "header.id", &id));
    ASSERT_TRUE(bson_iter_init(&it, doc.get()) &&
                bson_iter_find_descendant(&it, "header.additional_properties.sequence_id", &s));
    want.push_back(Leaf(bson_iter_utf8(&id, nullptr), bson_iter_as_int64(&s)));
  }
  ASSERT_EQ(want.size(), std::size(created));

  ASSERT_EQ(Get("/dsu/merkle/00").r.status, 404);
  const std::vector<Row> rows = Rows();
  ASSERT_GE(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i].node, want[i]) << i;
}

TEST_F(TreeTest, RemovedDataPointMakesTheQueryBuildAnew) {
  PostPoints(4);
  ASSERT_EQ(Get("/dsu/merkle/00").r.status, 404);
  ASSERT_EQ(Rows().size(), 7u);
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/a4").status, 200);

  const std::vector<Row> want = ExpectedRows(Leaves(3));
  Answer a = Get("/dsu/merkle/" + Hex(*want.back().node));
  EXPECT_EQ(a.r.status, 200);
  EXPECT_NE(a.out.find("Leafs: 4\nCreating new tree.\n"), std::string::npos) << a.out;
  EXPECT_EQ(Rows(), want);
}

TEST_F(TreeTest, ReplacedDataPointKeepsTheStoredHashesUntilARebuild) {
  PostPoints(4);
  const std::string old_leaf = Hex(Leaf("a2", 2));
  const std::string new_leaf = Hex(Leaf("a2", 20));
  ASSERT_EQ(Get("/dsu/merkle/" + old_leaf).r.status, 200);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/a2", {},
                 R"({"header":{"id":"a2","creation_date_time":"2021-03-04T05:06:02Z",)"
                 R"("additional_properties":{"sequence_id":20}}})")
                .status,
            201);

  Answer kept = Get("/dsu/merkle/" + old_leaf);
  EXPECT_EQ(kept.r.status, 200);
  EXPECT_NE(kept.out.find("Loading tree."), std::string::npos) << kept.out;
  EXPECT_EQ(Get("/dsu/merkle/" + new_leaf).r.status, 404);

  Answer rebuilt = Get("/dsu/merkle");
  EXPECT_EQ(rebuilt.r.status, 200);
  EXPECT_EQ(rebuilt.r.body, Quoted("Success!"));
  EXPECT_EQ(Get("/dsu/merkle/" + old_leaf).r.status, 404);
  EXPECT_EQ(Get("/dsu/merkle/" + new_leaf).r.status, 200);
  std::vector<std::string> leaves = Leaves(4);
  leaves[1] = Leaf("a2", 20);
  EXPECT_EQ(Rows(), ExpectedRows(leaves));
}
}  // namespace
}  // namespace pm::testing
