// Replace of data points, checked through the answers and the stored
// documents.
#include "writes_fixture.h"

namespace pm::testing {
namespace {

// Replaces stored data points through Put and checks that exactly the intended document changes.
// SetUp creates two records in a fixed order, p1 and then a bystander, and keeps the ObjectId
// given to p1, which must survive each successful replacement of that document. Tests of refused
// writes take a Snapshot first and expect an identical one afterwards. The path id picks the
// document, while the header id in the body becomes its new one.
class ReplaceTest : public WritesTest {
 protected:
  void SetUp() override {
    WritesTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before any request is sent.
    if (HasFatalFailure()) return;
    auto r = Post(kFullRecord);
    ASSERT_EQ(r.status, 201);
    stored_id_ = AnsweredId(r.body);
    auto other = Post(R"({"header":{"id":"bystander"},"body":"keep"})");
    ASSERT_EQ(other.status, 201);
  }

  std::string StoredP1() {
    auto docs = db().Find("dataPoints", R"({"header.id":"p1"})");
    // When the count is not one, the result names it, such as "<0 docs>", so a failed comparison
    // shows why.
    return docs.size() == 1 ? ToJson(docs[0].get()) : "<" + std::to_string(docs.size()) + " docs>";
  }

  std::string stored_id_;
};

TEST_F(ReplaceTest, ReplacementIsWholeAndKeepsTheStoredObjectId) {
  const std::vector<std::string> before = Snapshot();
  // Namespace, version, body and the rest are not sent. They must fall back to zero values instead
  // of keeping those of the full record, such as "omh" or version 1.2.
  auto r = Put("p1", R"({"header":{"id":"p1","schema_id":{"name":"steps"}}})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The bound record, without "id" since none was sent.
  EXPECT_EQ(r.body,
            R"({"header":{"id":"p1","creation_date_time":"0001-01-01T00:00:00Z","schema_id":{"namespace":"",)"
            R"("name":"steps","version":{"major":0,"minor":0}},"acquisition_provenance":{"source_name":"",)"
            R"("source_creation_date_time":"","modality":""},"user_id":"test_id",)"
            R"("additional_properties":{"sequence_id":0,"delete":0}},"body":null})");
  auto docs = db().Find("dataPoints", R"({"header.id":"p1"})");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(OidHex(docs[0].get()), stored_id_);
  EXPECT_EQ(ToJson(docs[0].get()),
            R"({ "_id" : { "$oid" : ")" + stored_id_ +
                R"(" }, "header" : { "id" : "p1", "creation_date_time" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
                R"("schema_id" : { "namespace" : "", "name" : "steps", "version" : { "major" : { "$numberInt" : "0" }, )"
                R"("minor" : { "$numberInt" : "0" } } }, "acquisition_provenance" : { "source_name" : "", )"
                R"("source_creation_date_time" : "", "modality" : "" }, "user_id" : "test_id", )"
                R"("additional_properties" : {  } }, "body" : null })");
  // The other document is untouched.
  auto bystander = db().Find("dataPoints", R"({"header.id":"bystander"})");
  ASSERT_EQ(bystander.size(), 1u);
  // Index 1 is the bystander because SetUp creates it second and Snapshot asks for no sorting.
  EXPECT_EQ(ToJson(bystander[0].get()), before[1]);
}

TEST_F(ReplaceTest, AnotherHeaderIdMovesTheDocument) {
  auto r = Put("p1", R"({"header":{"id":"moved"},"body":[true]})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The old id stops resolving at once, since the header id sent in the body has taken its place.
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/p1").status, 404);
  auto moved = Http("GET", "/dsu/dataPoints/moved");
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(AnsweredId(moved.body), stored_id_);
  EXPECT_TRUE(moved.body.ends_with(R"("body":[true]})")) << moved.body;

  // An empty header id leaves the document without "header.id".
  ASSERT_EQ(Put("moved", R"({"body":"anonymous"})").status, 201);
  // Without a header id the document can only be found by its body.
  auto docs = db().Find("dataPoints", R"({"body":"anonymous"})");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(At(docs[0].get(), "header.id"), "<absent>");
  EXPECT_EQ(OidHex(docs[0].get()), stored_id_);
  // Still the renamed document and the bystander: neither replacement added one.
  EXPECT_EQ(db().Count("dataPoints"), 2);
}

TEST_F(ReplaceTest, TheStoredObjectIdMayBeRepeatedButNotChanged) {
  auto same = Put("p1", R"({"id":")" + stored_id_ + R"(","header":{"id":"p1"},"body":"same id"})");
  ASSERT_EQ(same.status, 201) << same.body;
  EXPECT_EQ(AnsweredId(same.body), stored_id_);
  const std::string after_same = StoredP1();
  EXPECT_NE(after_same.find(R"("body" : "same id")"), std::string::npos) << after_same;

  const std::vector<std::string> before = Snapshot();
  // A document's _id cannot be changed in MongoDB, so a different one makes the whole replacement
  // fail and the body "changed" is not stored either.
  auto other = Put("p1", R"({"id":"0123456789abcdef01234567","header":{"id":"p1"},"body":"changed"})");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "");
  EXPECT_EQ(Snapshot(), before);
}

// Here id is the one in the request path, which may differ from the header id inside body.
struct RefusedReplace {
  std::string name;
  std::string id;
  std::string body;
  int status;
};

// The second case matters most: the body names p1, but the path names nobody, so p1 must not be
// touched. P1 fails in the same way because ids are case-sensitive.
TEST_F(ReplaceTest, RefusedReplacementsChangeNothing) {
  const std::vector<RefusedReplace> cases = {
      {"no document with the id", "nobody", R"({"header":{"id":"nobody"}})", 500},
      {"no document, other header id", "nobody", R"({"header":{"id":"p1"}})", 500},
      {"id differs only in case", "P1", R"({"header":{"id":"p1"}})", 500},
      {"empty body", "p1", "", 400},
      {"does not bind", "p1", R"({"id":"zz"})", 400},
      {"another owner", "p1", R"({"header":{"id":"p1","user_id":"Test_id"}})", 403},
      {"key the database refuses", "p1", R"({"header":{"id":"p1"},"body":{"a.b":1}})", 500},
  };
  // Taken once for all cases, so each is compared with the state before the first.
  const std::vector<std::string> before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = server().StderrMark();
    auto r = Put(c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Snapshot(), before);
    // Even the 403 for a foreign owner in the body writes no denial line; that line belongs to
    // stored documents of others.
    EXPECT_EQ(StderrThrough(from).find("Access denied"), std::string::npos);
  }
}

TEST_F(ReplaceTest, AnotherOwnersDocumentIsDeniedAndKept) {
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"o1","user_id":"someone"},"body":"theirs"})"));
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"o\n3","user_id":"someone"}})"));
  // Taken after the inserts, so that it includes the foreign documents.
  const std::vector<std::string> before = Snapshot();
  struct Case {
    std::string path_id;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{{"o1", "o1"}, {"o%0A3", "o%0A3"}}) {
    SCOPED_TRACE(c.path_id);
    const size_t from = server().StderrMark();
    // The body names no owner, so it is the stored document's owner that leads to the 401.
    auto r = Put(c.path_id, R"({"header":{"id":"mine"}})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(server().WaitForStderr("Access denied to " + c.logged + " by test_id\n", 5s, from))
        << server().Stderr().substr(from);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ReplaceTest, OnlyTheActingUsersDocumentIsReplacedWhenOwnersShareAnId) {
  // Another owner's document comes first in natural order.
  ASSERT_TRUE(db().DropDatabase());
  // Inserted first, so a replacement that matched on the id alone would be likely to hit this one.
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"shared","user_id":"someone"},"body":"theirs"})"));
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"shared","user_id":"test_id"},"body":"mine"})"));
  const std::string theirs = ToJson(db().Find("dataPoints", R"({"body":"theirs"})").at(0).get());
  auto r = Put("shared", R"({"header":{"id":"shared"},"body":"replaced"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db().Count("dataPoints", R"({"body":"mine"})"), 0);
  EXPECT_EQ(db().Count("dataPoints", R"({"body":"replaced","header.user_id":"test_id"})"), 1);
  auto still = db().Find("dataPoints", R"({"body":"theirs"})");
  ASSERT_EQ(still.size(), 1u);
  // Comparing the full JSON also shows that the foreign document kept its _id.
  EXPECT_EQ(ToJson(still[0].get()), theirs);
}

}  // namespace
}  // namespace pm::testing
