// Create, replace and delete of data points, checked through the answers and
// through the stored documents.
#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// Runs create, replace and delete requests against the service and checks each one twice, in the
// HTTP answer and in the documents left in the dataPoints collection. The free functions turn BSON
// and answers into text that can be compared with literals. WritesTest adds the request helpers
// and views of the server's error output and the collection, and ReplaceTest builds on it with two
// records already stored. Documents of other owners are inserted directly, because the service
// refuses to create them. The last test sends writes from several threads at once.
constexpr std::string_view kJson = "application/json; charset=utf-8";

// The canonical extended JSON of the value at a dotted path, or "<absent>".
std::string At(const bson_t* doc, const char* path) {
  bson_iter_t it;
  bson_iter_t found;
  // A missing step anywhere along the path ends here, so callers can test for absence with the
  // same comparison as for a value.
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, path, &found)) {
    return "<absent>";
  }
  pm::db::Bson holder;
  // The value is wrapped in a document of its own under the one-letter key "v", because the JSON
  // conversion works on whole documents.
  bson_append_iter(holder.get(), "v", 1, &found);
  const std::string json = ToJson(holder.get());  // { "v" : ... }
  // Cuts off the eight characters before the value and the two after it. For "p1" the JSON has 14
  // characters, and substr(8, 4) leaves the quoted p1. A longer key than "v" would shift both
  // numbers.
  return json.substr(8, json.size() - 10);
}

// The document without "_id", as canonical extended JSON.
std::string WithoutId(const bson_t* doc) {
  bson_t copy;
  bson_init(&copy);
  // The copy function expects an initialized target and a null pointer at the end of the list of
  // excluded keys.
  bson_copy_to_excluding_noinit(doc, &copy, "_id", nullptr);
  const std::string json = ToJson(&copy);
  // The copy may own heap memory, so it is released once the text has been made.
  bson_destroy(&copy);
  return json;
}

// The 24 hex digits of the document's ObjectId "_id", or "" when it has none.
std::string OidHex(const bson_t* doc) {
  bson_iter_t it;
  // The type is checked before the value is read as an ObjectId, since documents may have an _id
  // of another type.
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) return "";
  // Room for 24 digits and the terminating zero.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

// The "id" at the start of an answered record.
std::string AnsweredId(const std::string& body) {
  // Anchored at the start, so a header id further in cannot match. Other lengths, upper-case
  // digits or an answer without an id give an empty string. The expression is compiled once, on
  // first use.
  static const std::regex kId(R"re(^\{"id":"([0-9a-f]{24})",)re");
  std::smatch m;
  return std::regex_search(body, m, kId) ? m[1].str() : "";
}

// The stored form of a record bound from {} and owned by the acting user.
constexpr std::string_view kEmptyStored =
    R"({ "header" : { "creation_date_time" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
    R"("schema_id" : { "namespace" : "", "name" : "", "version" : { "major" : { "$numberInt" : "0" }, )"
    R"("minor" : { "$numberInt" : "0" } } }, "acquisition_provenance" : { "source_name" : "", )"
    R"("source_creation_date_time" : "", "modality" : "" }, "user_id" : "test_id", )"
    R"("additional_properties" : {  } }, "body" : null })";

// The answer for a record bound from {}, after its "id".
constexpr std::string_view kEmptyAnsweredRest =
    R"("header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z","schema_id":{"namespace":"",)"
    R"("name":"","version":{"major":0,"minor":0}},"acquisition_provenance":{"source_name":"",)"
    R"("source_creation_date_time":"","modality":""},"user_id":"test_id",)"
    R"("additional_properties":{"sequence_id":0,"delete":0}},"body":null})";

// Each field has a value other than its zero value, so a field lost on the way would show. The
// body lists b before a, which lets a test see that the answer sorts the keys.
constexpr std::string_view kFullRecord =
    R"({"header":{"id":"p1","creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
    R"("schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},)"
    R"("acquisition_provenance":{"source_name":"watch","source_creation_date_time":"last week",)"
    R"("modality":"sensed"},"user_id":"test_id","additional_properties":{"sequence_id":5,)"
    R"("delete":1}},"body":{"b":1,"a":[1.5,"x"]}})";

// The helpers are static, so threads can call them without going through the fixture object. Tests
// that need existing records derive from this class.
class WritesTest : public ServiceTest {
 protected:
  static HttpResponse Post(std::string_view body) { return Http("POST", "/dsu/dataPoints", {}, body); }
  // The id goes into the path as it stands. Callers escape special characters themselves, as in
  // "o%0A3" for an id with a newline.
  static HttpResponse Put(std::string_view id, std::string_view body) {
    return Http("PUT", "/dsu/dataPoints/" + std::string(id), {}, body);
  }
  static HttpResponse Delete(std::string_view id) {
    return Http("DELETE", "/dsu/dataPoints/" + std::string(id));
  }

  // Standard error from `from` up to a marker line written after it, so that
  // every line of the requests answered before is in it.
  static std::string StderrThrough(size_t from) {
    // A fresh number for each call keeps an earlier marker from being taken for this one. The
    // counter is a plain int, so calls must not overlap; the racing test calls this only after
    // joining its threads.
    static int markers = 0;
    const std::string marker = "marker" + std::to_string(++markers);
    // The marker is no valid time, so the request is answered with 400 while its text still
    // reaches standard error. The check is not a fatal one because those cannot be used in a
    // function that returns a value.
    EXPECT_EQ(Http("GET", "/dsu/ids?created_on_or_after=" + marker).status, 400);
    EXPECT_TRUE(server().WaitForStderr("Time is= " + marker + "\n", 5s, from));
    const std::string err = server().Stderr().substr(from);
    // The newline in the search text keeps marker1 from matching marker10. If the wait above
    // failed, nothing is found and the whole rest is returned.
    return err.substr(0, err.find("Time is= " + marker + "\n"));
  }

  // Every stored data point, each as canonical extended JSON with its _id.
  static std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    // No sort is requested, so the order is the database's own. Equal snapshots mean the same
    // documents, in full and in the same order.
    for (const auto& d : db().Find("dataPoints")) out.push_back(ToJson(d.get()));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Create

TEST_F(WritesTest, CreateFromAnEmptyObjectStoresTheZeroRecordForTheActingUser) {
  // Taken before the request, as the lower bound for the time inside the new id.
  const std::time_t before = std::time(nullptr);
  auto r = Post("{}");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), kJson);
  const std::string id = AnsweredId(r.body);
  ASSERT_FALSE(id.empty()) << r.body;
  // Comparing the whole body also fixes the order of the fields and rules out extra ones.
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(",)" + std::string(kEmptyAnsweredRest));

  auto stored = db().Find("dataPoints");
  // A wrong count ends the test before stored[0] is read.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(OidHex(stored[0].get()), id);
  // Stored and answered forms differ: an empty header.id and zero additional properties appear in
  // the answer but not in the document. The zero time 0001-01-01T00:00:00Z is held as
  // -62135596800000 milliseconds.
  EXPECT_EQ(WithoutId(stored[0].get()), kEmptyStored);
  // The identifier starts with its creation time in seconds.
  const long seconds = std::stol(id.substr(0, 8), nullptr, 16);
  // The first eight hex digits are four bytes of Unix time; 5ae81e80 would give 1525161600. The
  // margin of five seconds on both sides absorbs small clock differences.
  EXPECT_GE(seconds, before - 5);
  EXPECT_LE(seconds, std::time(nullptr) + 5);
}

// The answer repeats the creation time as sent, while the stored date keeps only the instant:
// 10:00:00.123456789 at +02:00 is 08:00:00.123 UTC, which is 1525161600123 milliseconds.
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
  // Only borrowed from stored, which has to stay alive while d is in use.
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
  // Array elements are reached by position, since BSON keeps an array as a document with the keys
  // "0", "1" and so on.
  EXPECT_EQ(At(d, "body.a.0"), R"({ "$numberDouble" : "1.5" })");
  EXPECT_EQ(At(d, "body.a.1"), R"("x")");
  // No element at index 2, so the array holds just the two that were sent.
  EXPECT_EQ(At(d, "body.a.2"), "<absent>");

  // Read back in the host's zone, at millisecond precision, same record.
  auto back = Http("GET", "/dsu/dataPoints/p1");
  ASSERT_EQ(back.status, 200);
  // The lookup goes by header id and must lead to the ObjectId answered on create. The time is
  // left out of the comparison, as its text varies with the host's zone.
  EXPECT_NE(back.body.find(R"("id":")" + id + R"(")"), std::string::npos) << back.body;
  EXPECT_NE(back.body.find(R"("body":{"a":[1.5,"x"],"b":1})"), std::string::npos) << back.body;
}

// The 32-bit limits mark the switch: -2147483648 and 2147483647 are stored as 32-bit integers,
// 2147483648 needs 64 bits. Zero counts as not set and is not stored.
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
    // Each case expects to find a single document, so the one from the case before has to go
    // first.
    ASSERT_TRUE(db().DropDatabase());
    // Without quotes the value arrives as a JSON number. Quoted, it would be refused with 400.
    auto r = Post(R"({"header":{"additional_properties":{"sequence_id":)" + c.given + "}}}");
    ASSERT_EQ(r.status, 201) << r.body;
    // The answer shows the number as given, zero included, and prints a delete of 0 that the
    // document does not hold.
    EXPECT_NE(r.body.find(R"("additional_properties":{"sequence_id":)" + c.given + R"(,"delete":0})"),
              std::string::npos)
        << r.body;
    auto stored = db().Find("dataPoints");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(At(stored[0].get(), "header.additional_properties.sequence_id"), c.stored);
    EXPECT_EQ(At(stored[0].get(), "header.additional_properties.delete"), "<absent>");
  }
}

// One refused body; name only labels the case in a failure message.
struct CreateCase {
  std::string name;
  std::string body;
  int status;
};

// Three kinds of refusal: 400 when the body does not bind, 403 when it names another owner, 500
// when the database rejects a key. Field names are matched in any case, as Header and User_ID
// show, but the owner must match exactly, so Test_id is a stranger.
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
    // The collection is not cleared between cases, so this also covers what the earlier ones might
    // have left.
    EXPECT_EQ(db().Count("dataPoints"), 0);
  }
}

// An empty, null or missing owner becomes the acting user. A valid id is accepted in either
// spelling but not kept, unknown keys are ignored, and reading stops after the first JSON value. A
// plain null counts as an empty record.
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
    // Ids are answered in lower case, so one comparison serves both given spellings. An empty id
    // would slip through here, but not through the next line.
    EXPECT_NE(id, "0123456789abcdef01234567");
    EXPECT_EQ(r.body, R"({"id":")" + id + R"(",)" + std::string(kEmptyAnsweredRest));
    auto stored = db().Find("dataPoints");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(OidHex(stored[0].get()), id);
    EXPECT_EQ(WithoutId(stored[0].get()), kEmptyStored);
  }
}

// Creates do not look for an existing header id, so the same one may occur more than once. Replace
// and delete have to cope with that.
TEST_F(WritesTest, CreatesWithTheSameHeaderIdLeaveTwoDocuments) {
  auto a = Post(R"({"header":{"id":"same"},"body":1})");
  auto b = Post(R"({"header":{"id":"same"},"body":2})");
  ASSERT_EQ(a.status, 201);
  ASSERT_EQ(b.status, 201);
  EXPECT_NE(AnsweredId(a.body), AnsweredId(b.body));
  // Sorted by body, the document with 1 comes first and can be matched to the first answer.
  auto stored = db().Find("dataPoints", R"({"header.id":"same"})", R"({"sort":{"body":1}})");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(OidHex(stored[0].get()), AnsweredId(a.body));
  EXPECT_EQ(OidHex(stored[1].get()), AnsweredId(b.body));
}

// ---------------------------------------------------------------------------
// Replace

class ReplaceTest : public WritesTest {
 protected:
  void SetUp() override {
    // The base class has to set up first, as the requests below depend on it.
    WritesTest::SetUp();
    // Fatal assertions leave only the function they are in, so without this check the setup would
    // go on after a failed base SetUp.
    if (HasFatalFailure()) return;
    auto r = Post(kFullRecord);
    ASSERT_EQ(r.status, 201);
    stored_id_ = AnsweredId(r.body);
    // Must stay the second record created: a later test finds it at index 1 of a snapshot.
    auto other = Post(R"({"header":{"id":"bystander"},"body":"keep"})");
    ASSERT_EQ(other.status, 201);
  }

  std::string StoredP1() {
    auto docs = db().Find("dataPoints", R"({"header.id":"p1"})");
    // Anything but a single match gives a text such as "<2 docs>", which cannot be mistaken for a
    // document and tells the count.
    return docs.size() == 1 ? ToJson(docs[0].get()) : "<" + std::to_string(docs.size()) + " docs>";
  }

  // The ObjectId given to p1 in SetUp. It stays the same when the document is replaced or its
  // header id changes.
  std::string stored_id_;
};

TEST_F(ReplaceTest, ReplacementIsWholeAndKeepsTheStoredObjectId) {
  const std::vector<std::string> before = Snapshot();
  // Fields that are not sent go back to their zero values. The "omh" namespace, version 1.2 and
  // the old body must not survive from the full record.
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
  // Index 1 holds the bystander, the second record created in SetUp.
  EXPECT_EQ(ToJson(bystander[0].get()), before[1]);
}

TEST_F(ReplaceTest, AnotherHeaderIdMovesTheDocument) {
  auto r = Put("p1", R"({"header":{"id":"moved"},"body":[true]})");
  ASSERT_EQ(r.status, 201) << r.body;
  // The path selects the document, the header id in the body becomes its new name, and the old
  // name is gone from then on.
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/p1").status, 404);
  auto moved = Http("GET", "/dsu/dataPoints/moved");
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(AnsweredId(moved.body), stored_id_);
  EXPECT_TRUE(moved.body.ends_with(R"("body":[true]})")) << moved.body;

  // An empty header id leaves the document without "header.id".
  ASSERT_EQ(Put("moved", R"({"body":"anonymous"})").status, 201);
  // Searched by body, as there is no header id left to search by.
  auto docs = db().Find("dataPoints", R"({"body":"anonymous"})");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(At(docs[0].get(), "header.id"), "<absent>");
  EXPECT_EQ(OidHex(docs[0].get()), stored_id_);
  // The bystander and the renamed document. A third one would mean that a replacement had inserted
  // instead of replacing.
  EXPECT_EQ(db().Count("dataPoints"), 2);
}

TEST_F(ReplaceTest, TheStoredObjectIdMayBeRepeatedButNotChanged) {
  auto same = Put("p1", R"({"id":")" + stored_id_ + R"(","header":{"id":"p1"},"body":"same id"})");
  ASSERT_EQ(same.status, 201) << same.body;
  EXPECT_EQ(AnsweredId(same.body), stored_id_);
  // StoredP1 returns canonical JSON, which has spaces around the colon, unlike the service's
  // answers.
  const std::string after_same = StoredP1();
  EXPECT_NE(after_same.find(R"("body" : "same id")"), std::string::npos) << after_same;

  const std::vector<std::string> before = Snapshot();
  // MongoDB treats _id as immutable, so a different one makes the update fail as a whole and
  // leaves the old body in place.
  auto other = Put("p1", R"({"id":"0123456789abcdef01234567","header":{"id":"p1"},"body":"changed"})");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "");
  EXPECT_EQ(Snapshot(), before);
}

// The id is used for the request path; the header id in body is independent of it.
struct RefusedReplace {
  std::string name;
  std::string id;
  std::string body;
  int status;
};

// A body naming p1 does not help when the path names nobody: the path alone decides, and nothing
// is inserted for an unknown id. P1 differs from p1 and so is unknown too.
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
  const std::vector<std::string> before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marked anew for each case, so that the search below covers only this request.
    const size_t from = server().StderrMark();
    auto r = Put(c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(Snapshot(), before);
    // These refusals must not be logged as denials, not even the 403, which is about the owner
    // named in the body and not about a stored document.
    EXPECT_EQ(StderrThrough(from).find("Access denied"), std::string::npos);
  }
}

TEST_F(ReplaceTest, AnotherOwnersDocumentIsDeniedAndKept) {
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"o1","user_id":"someone"},"body":"theirs"})"));
  // The \n is a JSON escape here, so the stored id contains a real newline.
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"o\n3","user_id":"someone"}})"));
  // Includes the two foreign documents just inserted, which must come through unchanged.
  const std::vector<std::string> before = Snapshot();
  struct Case {
    std::string path_id;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{{"o1", "o1"}, {"o%0A3", "o%0A3"}}) {
    SCOPED_TRACE(c.path_id);
    const size_t from = server().StderrMark();
    // The body itself is acceptable, so the 401 can only come from the owner of the stored
    // document.
    auto r = Put(c.path_id, R"({"header":{"id":"mine"}})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    // The log keeps the newline escaped, so an id cannot break the entry into two lines.
    EXPECT_TRUE(server().WaitForStderr("Access denied to " + c.logged + " by test_id\n", 5s, from))
        << server().Stderr().substr(from);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(ReplaceTest, OnlyTheActingUsersDocumentIsReplacedWhenOwnersShareAnId) {
  // Another owner's document comes first in natural order.
  ASSERT_TRUE(db().DropDatabase());
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"shared","user_id":"someone"},"body":"theirs"})"));
  ASSERT_TRUE(db().InsertJson("dataPoints", R"({"header":{"id":"shared","user_id":"test_id"},"body":"mine"})"));
  // Here at(0) throws when the insert left nothing to find, where an index would read past the
  // end.
  const std::string theirs = ToJson(db().Find("dataPoints", R"({"body":"theirs"})").at(0).get());
  auto r = Put("shared", R"({"header":{"id":"shared"},"body":"replaced"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db().Count("dataPoints", R"({"body":"mine"})"), 0);
  EXPECT_EQ(db().Count("dataPoints", R"({"body":"replaced","header.user_id":"test_id"})"), 1);
  auto still = db().Find("dataPoints", R"({"body":"theirs"})");
  ASSERT_EQ(still.size(), 1u);
  // The full text is compared, so the _id and the owner are covered along with the body.
  EXPECT_EQ(ToJson(still[0].get()), theirs);
}

// ---------------------------------------------------------------------------
// Delete

TEST_F(WritesTest, DeletePrintsTheIdFirstAndRemovesTheDocument) {
  ASSERT_EQ(Post(R"({"header":{"id":"d1"}})").status, 201);
  ASSERT_EQ(Post(R"({"header":{"id":"d2"}})").status, 201);
  // Marked after the creates, so that the captured text begins with the delete's own output.
  const size_t from = server().StdoutMark();
  auto r = Delete("d1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kJson);
  EXPECT_EQ(r.body, R"({"message":"Deleted successfully!","status":200})");
  // The log line is written after the id. Waiting for it ensures that the captured text is
  // complete enough for the check on its beginning.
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
  // D1 must not match the existing d1. In the last case the path holds an escaped newline and
  // delete character, which are printed escaped, not as raw characters.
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
    // Not found and not allowed are told apart: this failure leaves no denial in the log.
    EXPECT_EQ(StderrThrough(err_from).find("Access denied"), std::string::npos);
  }
  EXPECT_EQ(db().Count("dataPoints"), 1);
}

// Each request takes away a single match, so two twins need two deletes, and a third finds nothing
// and gets 500.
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
  // A real carriage return in the stored id, requested below as %0D and expected in that form in
  // the log.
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
  // Both refused deletes left all four inserted documents in place.
  EXPECT_EQ(db().Count("dataPoints"), 4);

  // Shared id: the acting user's document goes, the other stays and is then denied.
  EXPECT_EQ(Delete("shared").status, 200);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"shared","header.user_id":"test_id"})"), 0);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"shared","header.user_id":"someone"})"), 1);
  // The same path that just succeeded is now denied, because only the other owner's document still
  // matches.
  EXPECT_EQ(Delete("shared").status, 401);
  EXPECT_EQ(db().Count("dataPoints"), 3);
}

// Creates, deletes and replaces of one id side by side. Every record with
// that id is the acting user's, so whatever the order in which the database
// applies them, none is denied: a write that finds nothing answers as for a
// missing record.
TEST_F(WritesTest, WritesRacingOnOneIdAreNeverDenied) {
  constexpr int kRequestsPerThread = 150;
  // The statuses listed for a method cover the outcomes that depend on timing: a delete or replace
  // may find a document or find none, while a create has nothing to wait for.
  struct Writer {
    std::string method;
    std::vector<int> allowed;
  };
  const std::vector<Writer> writers = {
      {"POST", {201}}, {"POST", {201}}, {"DELETE", {200, 500}}, {"DELETE", {200, 500}},
      {"PUT", {201, 500}},
  };
  // Names no owner, so the service fills in the acting user for each record.
  const std::string body = R"({"header":{"id":"raced"}})";
  std::atomic<int> denied{0};
  std::atomic<int> unexpected{0};
  const size_t from = server().StderrMark();
  std::vector<std::thread> threads;
  for (const Writer& w : writers) {
    // Each thread has its own copy of w, while body and the counters are shared by reference and
    // must outlive the threads.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const HttpResponse r =
            w.method == "POST"     ? Post(body)
            : w.method == "DELETE" ? Delete("raced")
                                   : Put("raced", body);
        // Denials are counted apart from other surprises, as they are what the test is about. The
        // threads only count; the checks follow on the main thread.
        if (r.status == 401) {
          denied.fetch_add(1);
        } else if (std::find(w.allowed.begin(), w.allowed.end(), r.status) == w.allowed.end()) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  // All requests have been answered after this, so the counters are final and the marker request
  // cannot overtake one of them. Five threads with 150 requests each make 750.
  for (auto& t : threads) t.join();
  EXPECT_EQ(denied.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(StderrThrough(from).find("Access denied"), std::string::npos);
  // Confirms the premise of the test: no record left behind has an owner other than the acting
  // user.
  EXPECT_EQ(db().Count("dataPoints", R"({"header.user_id":{"$ne":"test_id"}})"), 0);
}

}  // namespace
}  // namespace pm::testing
