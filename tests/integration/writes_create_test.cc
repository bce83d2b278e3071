// Create of data points, checked through the answers and the stored
// documents.
#include "writes_fixture.h"

namespace pm::testing {
namespace {

// Posts data point records over HTTP and holds each answer against the documents that are then in
// the dataPoints collection. The id at the start of an answer links the two sides: it must be the
// _id of the stored document. Accepted records are compared in full or field by field, while
// refused ones must leave the collection empty. Tests that loop over accepted bodies drop the
// database before each one, since they expect to find exactly one document.
TEST_F(WritesTest, CreateFromAnEmptyObjectStoresTheZeroRecordForTheActingUser) {
  const std::time_t before = std::time(nullptr);
  auto r = Post("{}");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), kJson);
  const std::string id = AnsweredId(r.body);
  ASSERT_FALSE(id.empty()) << r.body;
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(",)" + std::string(kEmptyAnsweredRest));

  auto stored = db().Find("dataPoints");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(OidHex(stored[0].get()), id);
  // The stored form is leaner than the answer: an empty header.id and zero additional properties
  // are left out, while the answer prints them. The zero time 0001-01-01T00:00:00Z is stored as
  // -62135596800000 milliseconds.
  EXPECT_EQ(WithoutId(stored[0].get()), kEmptyStored);
  // The identifier starts with its creation time in seconds.
  const long seconds = std::stol(id.substr(0, 8), nullptr, 16);
  // Eight hex digits are the ObjectId's four bytes of Unix time, so 5ae81e80 would read as
  // 1525161600. Five seconds either way tolerate clocks that differ slightly.
  EXPECT_GE(seconds, before - 5);
  EXPECT_LE(seconds, std::time(nullptr) + 5);
}

// The answer keeps the time as sent, the database only its instant: 10:00:00.123456789 at +02:00
// is 08:00:00.123 UTC, or 1525161600123 milliseconds.
TEST_F(WritesTest, CreateStoresEveryFieldAndEchoesTheBoundRecord) {
  auto r = Post(kFullRecord);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = AnsweredId(r.body);
  ASSERT_FALSE(id.empty()) << r.body;
  // The creation time as bound (offset and nanoseconds), body keys sorted.
  EXPECT_EQ(r.body,
            R"({"id":")" + id +
                R"(","header":{"id":"p1","creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
                R"("schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},)"
                R"("acquisition_provenance":{"source_name":"watch","source_creation_date_time":"last week",)"
                R"("modality":"sensed"},"user_id":"test_id","additional_properties":{"sequence_id":5,)"
                R"("delete":1}},"body":{"a":[1.5,"x"],"b":1}})");

  auto stored = db().Find("dataPoints");
  ASSERT_EQ(stored.size(), 1u);
  const bson_t* d = stored[0].get();
  EXPECT_EQ(OidHex(d), id);
  EXPECT_EQ(At(d, "header.id"), R"("p1")");
  // Floor of the instant in milliseconds, offset not kept.
  EXPECT_EQ(At(d, "header.creation_date_time"), R"({ "$date" : { "$numberLong" : "1525161600123" } })");
  EXPECT_EQ(At(d, "header.schema_id"),
            R"({ "namespace" : "omh", "name" : "heart-rate", "version" : { "major" : { "$numberInt" : "1" }, )"
            R"("minor" : { "$numberInt" : "2" } } })");
  EXPECT_EQ(At(d, "header.acquisition_provenance"),
            R"({ "source_name" : "watch", "source_creation_date_time" : "last week", "modality" : "sensed" })");
  EXPECT_EQ(At(d, "header.user_id"), R"("test_id")");
  EXPECT_EQ(At(d, "header.additional_properties"),
            R"({ "sequence_id" : { "$numberInt" : "5" }, "delete" : { "$numberInt" : "1" } })");
  // Body numbers are doubles; the order of its keys carries no meaning.
  EXPECT_EQ(At(d, "body.b"), R"({ "$numberDouble" : "1.0" })");
  EXPECT_EQ(At(d, "body.a.0"), R"({ "$numberDouble" : "1.5" })");
  EXPECT_EQ(At(d, "body.a.1"), R"("x")");
  // BSON arrays are keyed by position, so a missing index 2 shows that the array ends after two
  // elements.
  EXPECT_EQ(At(d, "body.a.2"), "<absent>");

  // Read back in the host's zone, at millisecond precision, same record.
  auto back = Http("GET", "/dsu/dataPoints/p1");
  ASSERT_EQ(back.status, 200);
  // The record is fetched by its header id, yet must carry the ObjectId from the create. Only
  // fragments are compared, because the printed time depends on the host's zone.
  EXPECT_NE(back.body.find(R"("id":")" + id + R"(")"), std::string::npos) << back.body;
  EXPECT_NE(back.body.find(R"("body":{"a":[1.5,"x"],"b":1})"), std::string::npos) << back.body;
}

// The cases sit on both edges of the 32-bit range: 2147483647 is still a 32-bit integer,
// 2147483648 becomes a 64-bit one. Zero is not stored at all, though the answer still shows it.
TEST_F(WritesTest, SequenceIdIsStoredInTheSmallestIntegerThatHoldsIt) {
  struct Case {
    std::string given;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"5", R"({ "$numberInt" : "5" })"},
      {"-2147483648", R"({ "$numberInt" : "-2147483648" })"},
      {"2147483647", R"({ "$numberInt" : "2147483647" })"},
      {"2147483648", R"({ "$numberLong" : "2147483648" })"},
      {"3000000000", R"({ "$numberLong" : "3000000000" })"},
      {"-3000000000", R"({ "$numberLong" : "-3000000000" })"},
      {"0", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(db().DropDatabase());
    // The number is spliced in without quotes, as text in this place is refused with 400.
    auto r = Post(R"({"header":{"additional_properties":{"sequence_id":)" + c.given + "}}}");
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_NE(r.body.find(R"("additional_properties":{"sequence_id":)" + c.given + R"(,"delete":0})"),
              std::string::npos)
        << r.body;
    auto stored = db().Find("dataPoints");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(At(stored[0].get(), "header.additional_properties.sequence_id"), c.stored);
    EXPECT_EQ(At(stored[0].get(), "header.additional_properties.delete"), "<absent>");
  }
}

struct CreateCase {
  std::string name;
  std::string body;
  int status;
};

// Status 400 stands for a body that does not bind, 403 for a record naming another owner, 500 for
// one the database rejects. Keys match in any case, but the owner's value does not: Test_id is not
// test_id.
TEST_F(WritesTest, CreateRefusalsStoreNothingAndAnswerAnEmptyBody) {
  const std::vector<CreateCase> cases = {
      {"empty body", "", 400},
      {"malformed", R"({"header":)", 400},
      {"array", "[]", 400},
      {"invalid ObjectId", R"({"id":"zz"})", 400},
      {"ObjectId of 23 digits", R"({"id":"0123456789abcdef0123456"})", 400},
      {"text as sequence_id", R"({"header":{"additional_properties":{"sequence_id":"5"}}})", 400},
      {"fraction as sequence_id", R"({"header":{"additional_properties":{"sequence_id":1.5}}})", 400},
      {"another owner", R"({"header":{"user_id":"Test_id"}})", 403},
      {"another owner, key in other case", R"({"Header":{"User_ID":"someone"}})", 403},
      // Keys the database refuses.
      {"dotted body key", R"({"body":{"a.b":1}})", 500},
      {"dollar body key", R"({"body":{"x":{"$set":1}}})", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    // Nothing is dropped between the cases, so a document left by an earlier one would show here
    // too.
    EXPECT_EQ(db().Count("dataPoints"), 0);
  }
}

TEST_F(WritesTest, CreateFillsInTheOwnerAndReplacesAnyGivenId) {
  const std::vector<std::string> bodies = {
      "null",
      R"({"header":{"user_id":""}})",
      R"({"header":{"user_id":null}})",
      R"({"id":"0123456789ABCDEF01234567"})",
      R"({"id":{"$oid":"0123456789abcdef01234567"}})",
      R"({"header":{"user_id":"test_id"},"owner":"someone"} trailing text is not read)",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(db().DropDatabase());
    auto r = Post(body);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = AnsweredId(r.body);
    // Answers print ids in lower case, so this one value covers both the upper-case and the $oid
    // spelling. An empty id would pass here but fails the next comparison.
    EXPECT_NE(id, "0123456789abcdef01234567");
    EXPECT_EQ(r.body, R"({"id":")" + id + R"(",)" + std::string(kEmptyAnsweredRest));
    auto stored = db().Find("dataPoints");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(OidHex(stored[0].get()), id);
    EXPECT_EQ(WithoutId(stored[0].get()), kEmptyStored);
  }
}

// The header id is not a unique key: a second create neither fails nor overwrites the first.
TEST_F(WritesTest, CreatesWithTheSameHeaderIdLeaveTwoDocuments) {
  auto a = Post(R"({"header":{"id":"same"},"body":1})");
  auto b = Post(R"({"header":{"id":"same"},"body":2})");
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  EXPECT_NE(AnsweredId(a.body), AnsweredId(b.body));
  // Sorting by body, 1 before 2, fixes which document belongs to which answer.
  auto stored = db().Find("dataPoints", R"({"header.id":"same"})", R"({"sort":{"body":1}})");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(OidHex(stored[0].get()), AnsweredId(a.body));
  EXPECT_EQ(OidHex(stored[1].get()), AnsweredId(b.body));
}

}  // namespace
}  // namespace pm::testing
