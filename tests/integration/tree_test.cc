// The tree endpoints against pm-server and FerretDB: which rows a hash query
// takes or writes, what the view shows, the clear, the answers for every kind
// of id, concurrent writers, and readers beside writers of this process and
// of another one. Expected hashes come from a small builder of
// this file over OpenSSL, not from the service's code.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <openssl/evp.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::string SpacedHex(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s.push_back(' ');
    s += Hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
  }
  return s;
}

std::string Base64(std::string_view bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    s.push_back(k[v >> 18]);
    s.push_back(k[(v >> 12) & 63]);
    s.push_back(i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=');
    s.push_back(i + 2 < bytes.size() ? k[v & 63] : '=');
  }
  return s;
}

// The leaf hash of a plain id (one that needs no JSON escaping).
std::string Leaf(std::string_view id, int64_t seq) {
  return Sha256(std::string(R"({"header":{"id":")") + std::string(id) +
                R"(","additional_properties":{"sequence_id":)" + std::to_string(seq) + "}}}");
}

// A stored row as the collection holds it; a byte field absent from the
// document is nullopt.
struct Row {
  std::string user;
  std::optional<std::string> node, parent, left, right;
  friend bool operator==(const Row&, const Row&) = default;
  friend void PrintTo(const Row& r, std::ostream* os) {
    const auto field = [&](const char* key, const std::optional<std::string>& b) {
      *os << " " << key << "=";
      *os << (b ? Hex(b->substr(0, 4)) + "/" + std::to_string(b->size()) : "none");
    };
    *os << "{" << r.user;
    field("node", r.node);
    field("parent", r.parent);
    field("left", r.left);
    field("right", r.right);
    *os << "}";
  }
};

// The rows a tree over these leaf hashes is stored as: leaf rows, then each
// level above, left to right, the root last. A level's odd last node gets a
// single-child parent; one leaf gets a single-child root.
std::vector<Row> ExpectedRows(const std::vector<std::string>& leaves) {
  std::vector<Row> rows;
  std::vector<std::string> level = leaves;
  std::vector<std::vector<std::string>> levels{level};
  do {
    std::vector<std::string> up;
    for (size_t i = 0; i < level.size(); i += 2) {
      up.push_back(i + 1 < level.size() ? Sha256(level[i] + level[i + 1]) : Sha256(level[i]));
    }
    levels.push_back(up);
    level = up;
  } while (level.size() > 1);
  for (size_t l = 0; l < levels.size(); ++l) {
    for (size_t i = 0; i < levels[l].size(); ++i) {
      Row r{"test_id", levels[l][i], std::string(), std::nullopt, std::nullopt};
      if (l + 1 < levels.size()) r.parent = levels[l + 1][i / 2];
      if (l > 0) {
        r.left = levels[l - 1][2 * i];
        if (2 * i + 1 < levels[l - 1].size()) r.right = levels[l - 1][2 * i + 1];
      }
      rows.push_back(r);
    }
  }
  return rows;
}

std::vector<std::string> Leaves(int n, int first_seq = 1) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(Leaf("a" + std::to_string(i), first_seq + i - 1));
  return out;
}

class TreeTest : public ServiceTest {
 protected:
  // Creates a data point created `second` seconds after 05:06:00.
  static void Post(std::string_view json_id, int64_t seq, int second) {
    char when[32];
    second += 6 * 60;
    std::snprintf(when, sizeof when, "2021-03-04T%02d:%02d:%02dZ", 5 + second / 3600,
                  second / 60 % 60, second % 60);
    const std::string body = std::string(R"({"header":{"id":")") + std::string(json_id) +
                             R"(","creation_date_time":")" + when +
                             R"(","additional_properties":{"sequence_id":)" +
                             std::to_string(seq) + "}}}";
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << body;
  }

  // a1..an with sequence numbers 1..n, oldest first.
  static void PostPoints(int n) {
    for (int i = 1; i <= n; ++i) Post("a" + std::to_string(i), i, i);
  }

  struct Answer {
    HttpResponse r;
    std::string out;  // what the server wrote to standard output meanwhile
  };

  // One request, and the server's standard output up to its request log line,
  // which ends with the decoded path (`logged`, when it differs from target).
  static Answer Get(const std::string& target, std::string logged = "") {
    if (logged.empty()) logged = target;
    const size_t from = server().StdoutMark();
    Answer a{Http("GET", target), ""};
    EXPECT_TRUE(server().WaitForStdout(" " + logged + "\n", 10s, from)) << target;
    a.out = server().Stdout().substr(from);
    return a;
  }

  static std::vector<Row> Rows(std::string_view filter = "{}", std::string_view opts = "{}") {
    std::vector<Row> rows;
    for (const auto& doc : db().Find("trees", filter, opts)) {
      Row r;
      bson_iter_t it;
      EXPECT_TRUE(bson_iter_init(&it, doc.get()));
      while (bson_iter_next(&it)) {
        const std::string key = bson_iter_key(&it);
        if (key == "user_id" && BSON_ITER_HOLDS_UTF8(&it)) r.user = bson_iter_utf8(&it, nullptr);
        if (!BSON_ITER_HOLDS_BINARY(&it)) continue;
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY) << key;
        std::string bytes(reinterpret_cast<const char*>(data), len);
        if (key == "node") r.node = bytes;
        if (key == "parent") r.parent = bytes;
        if (key == "left") r.left = bytes;
        if (key == "right") r.right = bytes;
      }
      rows.push_back(r);
    }
    return rows;
  }

  // The _id of every stored row, to tell rows kept from rows written again.
  static std::vector<std::string> RowIds() {
    std::vector<std::string> ids;
    for (const auto& doc : db().Find("trees")) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, doc.get(), "_id") && BSON_ITER_HOLDS_OID(&it)) {
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&it), hex);
        ids.push_back(hex);
      } else {
        ids.push_back("?");
      }
    }
    return ids;
  }

  static std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
};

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

// With no data points: what the stored rows decide, and that they stay.
struct NoDataCase {
  std::string_view name;
  std::vector<std::string_view> rows;  // extended JSON documents for "trees"
  int status;
  friend void PrintTo(const NoDataCase& c, std::ostream* os) { *os << c.name; }
};

class NoDataTest : public TreeTest, public ::testing::WithParamInterface<NoDataCase> {};

// Extended JSON for a 32-byte binary of subtype 0.
constexpr char kB64A[] =
    R"({"$binary":{"base64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","subType":"00"}})";

TEST_P(NoDataTest, QueryAndRebuild) {
  const NoDataCase& c = GetParam();
  for (std::string_view doc : c.rows) ASSERT_TRUE(db().InsertJson("trees", doc));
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

const std::string kLeafRow = std::string(R"({"user_id":"test_id","node":)") + kB64A +
                             R"(,"parent":)" + kB64A + "}";
const std::string kInteriorRow = std::string(R"({"user_id":"test_id","node":)") + kB64A +
                                 R"(,"parent":)" + kB64A + R"(,"left":)" + kB64A + "}";
const std::string kOtherUsersLeafRow = std::string(R"({"user_id":"other","node":)") + kB64A +
                                       R"(,"parent":)" + kB64A + "}";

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
  const std::string l1 = Leaf("a1", 1), l2 = Leaf("a2", 2), root = Sha256(l1 + l2);
  EXPECT_NE(rebuilt.out.find("\nCreating new tree.\n"), std::string::npos) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("\nNew root: \n" + SpacedHex(root) + "\n"), std::string::npos)
      << rebuilt.out;

  HttpResponse v = Http("GET", "/dsu/merkle_view");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.Header("X-Total-Count"), "3");
  EXPECT_EQ(v.Header("Content-Type"), "application/json; charset=utf-8");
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
  EXPECT_EQ(v.Header("X-Total-Count"), "0");

  PostPoints(2);
  EXPECT_EQ(Get("/dsu/merkle/00").r.status, 404);
  EXPECT_EQ(db().Count("trees", R"({"user_id":"other"})"), 0);
  EXPECT_EQ(Rows(), ExpectedRows(Leaves(2)));
}

TEST_F(TreeTest, ClearRemovesTheRowsAndTheNextQueryStoresThemAgain) {
  PostPoints(2);
  ASSERT_EQ(Get("/dsu/merkle").r.status, 200);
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
  Answer a = Get("/dsu/merkle/" + Hex(*want.back().node));
  EXPECT_EQ(a.r.status, 200);
  EXPECT_NE(a.out.find("Leafs: 0\nCreating new tree.\n"), std::string::npos) << a.out;
  EXPECT_EQ(Rows(), want);
}

struct IdCase {
  std::string_view name;
  std::string id;
  int status;
  bool echoed;  // the body is the id as a JSON string, else empty
  friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
};

class HashIdTest : public TreeTest, public ::testing::WithParamInterface<IdCase> {};

const std::string kRoot2 = "c2982d47614af00b1ca4a6963377b5f1effe653970e906de42a30618c075e004";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(HashIdTest, Answers) {
  const IdCase& c = GetParam();
  PostPoints(2);
  Answer a = Get("/dsu/merkle/" + c.id);
  EXPECT_EQ(a.r.status, c.status);
  EXPECT_EQ(a.r.body, c.echoed ? Quoted(c.id) : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HashIdTest,
    ::testing::Values(IdCase{"RootLowerCase", kRoot2, 200, true},
                      IdCase{"RootUpperCase", Upper(kRoot2), 200, true},
                      IdCase{"LeafMixedCase",
                             "434EBA9fd19e21eb21903ca99a2fc2dc3d13a7301aa8e93217b04d66f9794943",
                             200, true},
                      IdCase{"RootMinusOneByte", kRoot2.substr(0, 62), 404, true},
                      IdCase{"RootPlusOneByte", kRoot2 + "00", 404, true},
                      IdCase{"OddLength", "abc", 400, false},
                      IdCase{"NotHex", "zz", 400, false},
                      IdCase{"NotHexBeforeOddLength", "a1g", 400, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends every target at once, one thread each, and gives the answers in order.
std::vector<HttpResponse> AllAtOnce(const std::vector<std::string>& targets) {
  std::vector<HttpResponse> answers(targets.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < targets.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = Http("GET", targets[i]); });
  }
  for (auto& t : threads) t.join();
  return answers;
}

TEST_F(TreeTest, ConcurrentWritersLeaveOneCompleteTree) {
  constexpr int kPoints = 40;
  constexpr int kThreads = 8;
  PostPoints(kPoints);

  const auto all_at_once = [](const std::string& target) {
    return AllAtOnce(std::vector<std::string>(kThreads, target));
  };

  for (const HttpResponse& r : all_at_once("/dsu/merkle")) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Rows(), ExpectedRows(Leaves(kPoints)));

  // Every query finds that the leaf count differs; one builds, the others
  // then find its rows.
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/a" + std::to_string(kPoints)).status, 200);
  const std::vector<Row> want = ExpectedRows(Leaves(kPoints - 1));
  const std::string target = "/dsu/merkle/" + Hex(*want.back().node);
  const size_t from = server().StdoutMark();
  for (const HttpResponse& r : all_at_once(target)) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Rows(), want);
  // Wait for all eight log lines, then count the builds among them.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto count = [&](const std::string& needle) {
    const std::string out = server().Stdout().substr(from);
    int n = 0;
    for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
    return n;
  };
  while (count(" " + target + "\n") < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count(" " + target + "\n"), kThreads);
  EXPECT_EQ(count("Creating new tree."), 1);
}

// Enough data points that the rows (321) need several batches of a cursor
// (101 documents in the first), so that a drop can fall between two batches
// of a reader.
constexpr int kManyPoints = 160;

// A request and the answer it gets when it runs alone.
struct Expected {
  std::string target;
  int status;
};

// Hash queries for the root (found) and for 64 zeros (not found), and views,
// `per_kind` of each.
std::vector<Expected> QueryMix(const std::string& root, int per_kind) {
  std::vector<Expected> mix;
  for (int i = 0; i < per_kind; ++i) {
    mix.push_back({"/dsu/merkle/" + root, 200});
    mix.push_back({"/dsu/merkle/" + std::string(64, '0'), 404});
    mix.push_back({"/dsu/merkle_view", 200});
  }
  return mix;
}

struct MixCase {
  std::string_view name;
  int points;
  bool clears;  // clears among the requests
  friend void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }
};

class ParallelMixTest : public TreeTest, public ::testing::WithParamInterface<MixCase> {};

// Rebuilds, hash queries, views and (in some cases) clears of one process,
// all at once: each answers as it would alone, a view shows a whole tree or
// nothing, and what stays is the tree or nothing.
TEST_P(ParallelMixTest, EachRequestAnswersAsItWouldAlone) {
  const MixCase& c = GetParam();
  PostPoints(c.points);
  const std::vector<Row> want = ExpectedRows(Leaves(c.points));
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);

  std::vector<Expected> mix = QueryMix(Hex(*want.back().node), 10);
  for (int i = 0; i < 10; ++i) mix.push_back({"/dsu/merkle", 200});
  if (c.clears) {
    for (int i = 0; i < 5; ++i) mix.push_back({"/dsu/merkle_clear", 200});
  }
  std::vector<std::string> targets;
  for (const Expected& e : mix) targets.push_back(e.target);

  for (int round = 0; round < 4; ++round) {
    const std::vector<HttpResponse> answers = AllAtOnce(targets);
    for (size_t i = 0; i < mix.size(); ++i) {
      EXPECT_EQ(answers[i].status, mix[i].status)
          << mix[i].target << " in round " << round << " " << answers[i].error;
      if (mix[i].target != "/dsu/merkle_view" || answers[i].status != 200) continue;
      const std::string count = answers[i].Header("X-Total-Count").value_or("none");
      EXPECT_TRUE(count == std::to_string(want.size()) || (c.clears && count == "0"))
          << "a view saw " << count << " rows in round " << round;
    }
  }
  const std::vector<Row> rows = Rows();
  if (c.clears && rows.empty()) return;
  EXPECT_EQ(rows, want);
}

// Five data points: eleven rows, one batch. kManyPoints: several batches.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelMixTest,
    ::testing::Values(MixCase{"FivePointsWithClears", 5, true},
                      MixCase{"ManyPointsWithoutClears", kManyPoints, false},
                      MixCase{"ManyPointsWithClears", kManyPoints, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The document form of a row, as the service writes it.
pm::db::Bson RowDocument(const Row& r) {
  pm::db::Bson doc;
  const auto binary = [&](const char* key, const std::optional<std::string>& bytes) {
    if (!bytes) return;
    bson_append_binary(doc.get(), key, -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(bytes->data()),
                       static_cast<uint32_t>(bytes->size()));
  };
  BSON_APPEND_UTF8(doc.get(), "user_id", r.user.c_str());
  binary("node", r.node);
  binary("parent", r.parent);
  binary("left", r.left);
  binary("right", r.right);
  return doc;
}

class OtherProcessTest : public TreeTest, public ::testing::WithParamInterface<bool> {};

// Another client of the same database (this test process) drops "trees" in a
// loop and, with the parameter, writes the whole tree over the current data
// points again after each drop, while the service answers hash queries and
// views: each answers as it would alone. Whatever the other process leaves
// at any moment (no rows, a part of the tree, the tree) is a state the
// service may find; it must never pass the other's failures on.
TEST_P(OtherProcessTest, QueriesAndViewsAnswerAsTheyWouldAlone) {
  const bool rewrites = GetParam();
  PostPoints(kManyPoints);
  const std::vector<Row> want = ExpectedRows(Leaves(kManyPoints));
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);

  std::vector<pm::db::Bson> docs;
  for (const Row& r : want) docs.push_back(RowDocument(r));

  std::atomic<bool> done{false};
  std::atomic<int> drops{0};
  std::thread other([&] {
    std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
        mongoc_client_new(MongoUri().c_str()), &mongoc_client_destroy);
    ASSERT_NE(client, nullptr);
    std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)> trees(
        mongoc_client_get_collection(client.get(), "pm", "trees"), &mongoc_collection_destroy);
    // Bounded, in case the requests hang; the adversary's own failures (a
    // drop racing the service's insert) do not matter here.
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      bson_error_t error;
      if (mongoc_collection_drop_with_opts(trees.get(), nullptr, &error)) ++drops;
      if (!rewrites) continue;
      std::unique_ptr<mongoc_bulk_operation_t, decltype(&mongoc_bulk_operation_destroy)> bulk(
          mongoc_collection_create_bulk_operation_with_opts(trees.get(), nullptr),
          &mongoc_bulk_operation_destroy);
      for (const auto& d : docs) mongoc_bulk_operation_insert(bulk.get(), d.get());
      mongoc_bulk_operation_execute(bulk.get(), nullptr, &error);
    }
  });

  const std::vector<Expected> mix = QueryMix(Hex(*want.back().node), 4);
  std::vector<std::string> failures;
  std::mutex failures_mu;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (const Expected& e : mix) {
          const HttpResponse r = Http("GET", e.target);
          if (r.status == e.status) continue;
          std::lock_guard lock(failures_mu);
          failures.push_back(e.target + " answered " + std::to_string(r.status) + " " + r.error);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  other.join();
  EXPECT_GT(drops.load(), 0);
  EXPECT_EQ(failures, std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherProcessTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "DropsAndRewrites" : "Drops");
                         });

TEST_F(TreeTest, FailedDataPointReadDuringRebuild) {
  PostPoints(2);
  ASSERT_EQ(Get("/dsu/merkle").r.status, 200);
  // A server of its own that gives up on an unreachable database quickly.
  StopService();
  auto pm = PmServer::Start(MongoUri() + "?serverSelectionTimeoutMS=1500");
  ASSERT_NE(pm, nullptr);
  ferretdb().Stop();

  const size_t from = pm->StdoutMark();
  HttpResponse r = Http("GET", "/dsu/merkle");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(pm->WaitForStdout(" /dsu/merkle\n", 10s, from));
  EXPECT_NE(pm->Stdout().substr(from).find("krasj bangCreating new tree.\n"), std::string::npos)
      << pm->Stdout().substr(from);

  EXPECT_EQ(Http("GET", "/dsu/merkle/" + kRoot2).status, 400);
  EXPECT_EQ(Http("GET", "/dsu/merkle_view").status, 500);
  EXPECT_EQ(Http("GET", "/dsu/merkle_clear").status, 500);
}

}  // namespace
}  // namespace pm::testing
