// Delete of data points, checked through the answers and the stored
// documents.
#include "writes_fixture.h"

namespace pm::testing {
namespace {

// Deletes data points by the header id in the path and checks three things: the answer, what
// remains in the collection, and what the server wrote to its output streams. Marks are taken
// before a request so that only later output is searched, and the waits are needed because that
// output is read apart from the answer. Records of the acting user are created through Post, those
// of other owners are inserted straight into the database.
TEST_F(WritesTest, DeletePrintsTheIdFirstAndRemovesTheDocument) {
  ASSERT_EQ(Post(R"({"header":{"id":"d1"}})").status, 201);
  ASSERT_EQ(Post(R"({"header":{"id":"d2"}})").status, 201);
  const size_t from = server().StdoutMark();
  auto r = Delete("d1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kJson);
  EXPECT_EQ(r.body, R"({"message":"Deleted successfully!","status":200})");
  // The request's log line comes after the printed id, so once it has arrived the id must be in
  // the captured text as well.
  ASSERT_TRUE(server().WaitForStdout("/dsu/dataPoints/d1\n", 5s, from));
  const std::string out = server().Stdout().substr(from);
  EXPECT_TRUE(out.starts_with("d1\n")) << out;  // before the request's log line
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"d1"})"), 0);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"d2"})"), 1);
}

TEST_F(WritesTest, DeleteOfAnUnknownIdStillPrintsItAndFails) {
  ASSERT_EQ(Post(R"({"header":{"id":"d1"}})").status, 201);
  struct Case {
    std::string path_id;
    std::string printed;
  };
  // D1 shows that ids are matched by exact case, since d1 exists. The escaped newline and delete
  // characters must be printed in escaped form, which keeps the id on one line.
  for (const Case& c : std::vector<Case>{{"nobody", "nobody"}, {"D1", "D1"}, {"a%0Ab%7F", "a%0Ab%7F"}}) {
    SCOPED_TRACE(c.path_id);
    // The stderr mark's request has a log line of its own: before the stdout mark.
    const size_t err_from = server().StderrMark();
    const size_t from = server().StdoutMark();
    auto r = Delete(c.path_id);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    ASSERT_TRUE(server().WaitForStdout("/dsu/dataPoints/", 5s, from));
    EXPECT_TRUE(server().Stdout().substr(from).starts_with(c.printed + "\n"))
        << server().Stdout().substr(from);
    // A missing document is a failure, not a denial, so no such line may appear.
    EXPECT_EQ(StderrThrough(err_from).find("Access denied"), std::string::npos);
  }
  EXPECT_EQ(db().Count("dataPoints"), 1);
}

// One request removes one document, even when two match. The third request finds none left and
// fails like any unknown id.
TEST_F(WritesTest, DocumentsSharingAnIdAreDeletedOneAtATime) {
  ASSERT_EQ(Post(R"({"header":{"id":"twin"},"body":1})").status, 201);
  ASSERT_EQ(Post(R"({"header":{"id":"twin"},"body":2})").status, 201);
  EXPECT_EQ(Delete("twin").status, 200);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"twin"})"), 1);
  EXPECT_EQ(Delete("twin").status, 200);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"twin"})"), 0);
  EXPECT_EQ(Delete("twin").status, 500);
}

TEST_F(WritesTest, AnotherOwnersDocumentIsNotDeleted) {
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"o1","user_id":"someone"}})"));
  // The JSON escape puts a real carriage return into the stored id. The path reaches it as %0D,
  // and the log shows it escaped again.
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"o\r2","user_id":"someone"}})"));
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"shared","user_id":"someone"}})"));
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"shared","user_id":"test_id"}})"));
  struct Case {
    std::string path_id;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{{"o1", "o1"}, {"o%0D2", "o%0D2"}}) {
    SCOPED_TRACE(c.path_id);
    const size_t from = server().StderrMark();
    auto r = Delete(c.path_id);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(server().WaitForStderr("Access denied to " + c.logged + " by test_id\n", 5s, from))
        << server().Stderr().substr(from);
  }
  EXPECT_EQ(db().Count("dataPoints"), 4);

  // Shared id: the acting user's document goes, the other stays and is then denied.
  EXPECT_EQ(Delete("shared").status, 200);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"shared","header.user_id":"test_id"})"), 0);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"shared","header.user_id":"someone"})"), 1);
  // With the acting user's document gone, the only match belongs to someone else, so the answer is
  // 401 and not the 500 of a missing id.
  EXPECT_EQ(Delete("shared").status, 401);
  EXPECT_EQ(db().Count("dataPoints"), 3);
}

}  // namespace
}  // namespace pm::testing
