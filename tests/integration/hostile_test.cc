// Hostile input: requests that a careless or malicious client sends. Each row
// of the table carries the answer it must get and the one change (if any) it
// may make to the database. Every row also checks that the stored documents
// are otherwise byte for byte what they were, that no query operator sent by
// the client took effect, that JSON answers are valid JSON and UTF-8, and that
// the service is still running and answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "hostile_cases.h"
#include "../load/client.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;
using load::ParseReplies;
using load::Reply;
using load::ValidJson;
using load::ValidUtf8;
using namespace hostile;  // NOLINT: the rows and their helpers

// Seeded documents. Their header ids and schema names are what hostile
// requests aim at: "a" (a NUL appended must not reach it), "$ne" and "a.b"
// (stored literally, so a literal match is the only way to reach them).
constexpr std::string_view kSeeds[] = {
    R"({"_id":{"$oid":"650000000000000000000001"},"header":{"id":"a","creation_date_time":{"$date":{"$numberLong":"1525161600123"}},"schema_id":{"namespace":"ns","name":"s1","version":{"major":1,"minor":0}},"acquisition_provenance":{"source_name":"src","source_creation_date_time":"","modality":"m"},"user_id":"test_id","additional_properties":{"sequence_id":1}},"body":{"x":1.0}})",
    R"({"_id":{"$oid":"650000000000000000000002"},"header":{"id":"b","creation_date_time":{"$date":{"$numberLong":"1525161601000"}},"schema_id":{"namespace":"ns","name":"s1","version":{"major":1,"minor":0}},"acquisition_provenance":{"source_name":"src","source_creation_date_time":"","modality":"m"},"user_id":"test_id","additional_properties":{"sequence_id":2}},"body":null})",
    R"({"_id":{"$oid":"650000000000000000000003"},"header":{"id":"a.b","creation_date_time":{"$date":{"$numberLong":"1525161602000"}},"schema_id":{"namespace":"ns","name":"s2","version":{"major":1,"minor":0}},"acquisition_provenance":{"source_name":"src","source_creation_date_time":"","modality":"m"},"user_id":"test_id","additional_properties":{"sequence_id":3}},"body":[1.0,"y"]})",
    R"({"_id":{"$oid":"650000000000000000000004"},"header":{"id":"$ne","creation_date_time":{"$date":{"$numberLong":"1525161603000"}},"schema_id":{"namespace":"ns","name":"s3","version":{"major":1,"minor":0}},"acquisition_provenance":{"source_name":"src","source_creation_date_time":"","modality":"m"},"user_id":"test_id","additional_properties":{"sequence_id":4}},"body":{}})",
};
class HostileTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    Seed();
  }

  // The seeds, and a stored tree over them: later hash queries read it back
  // and leave "trees" as it is.
  static void Seed() {
    for (auto seed : kSeeds) ASSERT_TRUE(db().InsertJson("dataPoints", seed));
    auto r = Http("GET", "/dsu/merkle");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static std::vector<std::string> Snapshot(std::string_view collection) {
    std::vector<std::string> out;
    for (const auto& d : db().Find(collection, "{}", R"({"sort":{"_id":1}})")) {
      out.push_back(ToJson(d.get()));
    }
    return out;
  }

  // Runs one row and checks everything the row says.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server().Running()) << "pm-server ended before this row";
    ASSERT_TRUE(db().DropDatabase());
    ASSERT_NO_FATAL_FAILURE(Seed());
    const auto points_before = Snapshot("dataPoints");
    const auto trees_before = Snapshot("trees");
    ASSERT_EQ(points_before.size(), static_cast<size_t>(kSeedCount));

    const std::string raw = RawExchange(c.bytes, c.wait);
    const std::vector<Reply> replies = ParseReplies(raw);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    EXPECT_EQ(statuses, c.statuses) << "raw answer: " << raw.substr(0, 2000);
    if (!replies.empty()) {
      const Reply& first = replies.front();
      if (c.body) {
        EXPECT_EQ(first.body, *c.body);
      }
      if (c.total_count) {
        EXPECT_EQ(first.Header("x-total-count"), std::to_string(*c.total_count));
      }
      for (const auto& r : replies) {
        EXPECT_TRUE(ValidUtf8(r.body)) << r.body;
        if (r.Header("content-type").value_or("").starts_with("application/json")) {
          EXPECT_TRUE(ValidJson(r.body)) << r.body;
        }
      }
    }

    // The service is still there and still answers.
    ASSERT_TRUE(server().Running()) << server().Stderr();
    auto alive = Http("GET", "/dsu/count");
    EXPECT_EQ(alive.status, 200) << alive.error;

    // The database: the seeds untouched, at most the one designed new document.
    const auto points_after = Snapshot("dataPoints");
    std::vector<std::string> added;
    std::set_difference(points_after.begin(), points_after.end(), points_before.begin(),
                        points_before.end(), std::back_inserter(added));
    std::vector<std::string> lost;
    std::set_difference(points_before.begin(), points_before.end(), points_after.begin(),
                        points_after.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << "changed or removed: " << (lost.empty() ? "" : lost.front());
    ASSERT_EQ(added.size(), static_cast<size_t>(c.created))
        << (added.empty() ? "" : added.front());
    for (const auto& text : c.new_doc_has) {
      EXPECT_NE(added.front().find(text), std::string::npos) << text << " not in " << added.front();
    }
    EXPECT_EQ(Snapshot("trees"), trees_before);
  }
};

const std::string kNest = Repeat("[", 10000) + Repeat("]", 10000);
const std::string kNestObj = Repeat(R"({"a":)", 10000) + "1" + Repeat("}", 10000);

// An escaped NUL in the header id is stored as given. PostgreSQL's text and
// jsonb cannot hold U+0000, so FerretDB on PostgreSQL fails the insert: there
// the row gets the answer of any failed write (500) and nothing is stored.
// The one place where a row depends on the backend.
Case EscapedNulInHeaderId(const std::string& post) {
  Case c{"escaped NUL in header id", Request("POST", post, R"({"header":{"id":"a\u0000b"}})")};
  if (TestBackend() == Backend::kPostgresql) {
    c.statuses = {500};
    return c;
  }
  c.statuses = {201};
  c.created = 1;
  c.new_doc_has = {R"("id" : "a\u0000b")"};
  return c;
}

std::vector<Case> BodyCases() {
  const std::string post = "/dsu/dataPoints";
  return {
      {"malformed", Request("POST", post, R"({"header":{"id":"x",})"), {400}, ""},
      {"truncated", Request("POST", post, R"({"header":{"id":"x","user_id":"test_id")"), {400}, ""},
      {"not json", Request("POST", post, "hello"), {400}, ""},
      {"empty body", Request("POST", post, ""), {400}, ""},
      {"top-level array", Request("POST", post, "[1,2]"), {400}, ""},
      {"top-level string", Request("POST", post, R"("x")"), {400}, ""},
      {"unterminated string", Request("POST", post, R"({"header":{"id":"x)"), {400}, ""},
      {"raw NUL inside a string", Request("POST", post, std::string("{\"header\":{\"id\":\"a\0b\"}}", 22)), {400}, ""},
      {"raw NUL outside a string", Request("POST", post, std::string("{\0}", 3)), {400}, ""},
      // Only the first JSON value is read; what follows never reaches a field.
      {"second value ignored", Request("POST", post, R"({} {"header":{"id":"smuggled"}})"), {201}, {},
       1, {R"("user_id" : "test_id")"}},
      {"nesting 10000 deep in body", Request("POST", post, R"({"body":)" + kNest + "}"), {400}, ""},
      {"objects 10000 deep under an unknown key", Request("POST", post, R"({"x":)" + kNestObj + "}"), {400}, ""},
      {"unclosed nesting", Request("POST", post, Repeat("[", 10000)), {400}, ""},
      {"invalid UTF-8 in a text field", Request("POST", post, "{\"header\":{\"id\":\"a\xff" "b\xc0\xaf\"}}"),
       {201}, {}, 1, {"\"id\" : \"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\""}},
      {"lone surrogate escape", Request("POST", post, R"({"header":{"id":"x\ud800y"}})"), {201}, {}, 1,
       {"\"id\" : \"x\xef\xbf\xbdy\""}},
      {"invalid UTF-8 in a key", Request("POST", post, "{\"head\xff\":{\"id\":\"k\"}}"), {201}, {}, 1,
       {R"("user_id" : "test_id")"}},
      EscapedNulInHeaderId(post),
      // The operator is refused before it reaches the database: a text field
      // takes only a JSON string.
      {"operator as header id", Request("POST", post, R"({"header":{"id":{"$ne":""}}})"), {400}, ""},
      {"operator as user id", Request("POST", post, R"({"header":{"user_id":{"$ne":"x"}}})"), {400}, ""},
      {"operator as ObjectId", Request("POST", post, R"({"id":{"$gt":""}})"), {400}, ""},
      {"dotted key at top level", Request("POST", post, R"({"header.user_id":"evil","$set":{"x":1}})"), {201}, {},
       1, {R"("user_id" : "test_id")", R"("body" : null)"}},
      {"foreign owner", Request("POST", post, R"({"header":{"user_id":"test_id\u0000"}})"), {403}, ""},
  };
}

// Body keys that MongoDB treats specially: the document they would make is
// refused whole (by libbson for a NUL, by the driver's key checks for "$" and
// "."), answered as a database failure, and nothing is stored.
std::vector<Case> BodyKeyCases() {
  const std::string post = "/dsu/dataPoints";
  return {
      {"NUL in a body key", Request("POST", post, R"({"body":{"a\u0000b":1}})"), {500}, ""},
      {"$ne as a body key", Request("POST", post, R"({"body":{"$ne":1}})"), {500}, ""},
      {"$gt nested in a body", Request("POST", post, R"({"body":{"x":[{"$gt":""}]}})"), {500}, ""},
      {"dot in a body key", Request("POST", post, R"({"body":{"a.b":1}})"), {500}, ""},
      {"brace in a body key", Request("POST", post, R"({"body":{"{":"}"}})"), {201}, {}, 1,
       {R"("{" : "}")"}},
  };
}

std::vector<Case> PathAndQueryCases() {
  const std::string neq = "%7B%22%24ne%22%3A%22%22%7D";  // {"$ne":""}
  const std::string gt = "%7B%22%24gt%22%3A%22%22%7D";   // {"$gt":""}
  return {
      // Positive controls: literal ids that look like operators are found as text.
      {"literal $ne id", Request("GET", "/dsu/dataPoints/%24ne"), {200}},
      {"literal dotted id", Request("GET", "/dsu/dataPoints/a.b"), {200}},
      {"operator text as id", Request("GET", "/dsu/dataPoints/" + neq), {404}, ""},
      {"raw braces as id", Request("GET", R"(/dsu/dataPoints/{"$gt":""})"), {404}, ""},
      {"NUL after a stored id", Request("GET", "/dsu/dataPoints/a%00"), {404}, ""},
      {"delete NUL after a stored id", Request("DELETE", "/dsu/dataPoints/a%00"), {500}, ""},
      {"delete NUL inside an id", Request("DELETE", "/dsu/dataPoints/a%00b"), {500}, ""},
      {"delete operator text", Request("DELETE", "/dsu/dataPoints/" + neq), {500}, ""},
      {"replace operator text", Request("PUT", "/dsu/dataPoints/" + gt, R"({"header":{"id":"evil"}})"), {500}, ""},
      {"replace NUL after a stored id", Request("PUT", "/dsu/dataPoints/a%00", R"({"header":{"id":"evil"}})"),
       {500}, ""},
      {"encoded slash in id", Request("GET", "/dsu/dataPoints/a%2Fb"), {404}, "404 page not found"},
      {"bad percent escape", Request("GET", "/dsu/dataPoints/%zz"), {400}, ""},
      {"dot segment", Request("GET", "/dsu/dataPoints/%2e%2e"), {404}, ""},
      {"hash query with operator", Request("GET", "/dsu/merkle/%24ne"), {400}, ""},
      {"hash query with NUL", Request("GET", "/dsu/merkle/00%00"), {400}, ""},
      {"query: operator text as value", Request("GET", "/dsu/dataPoints?schema_name=" + neq), {200}, "[]", 0, {}, 0},
      {"query: literal $ne value", Request("GET", "/dsu/dataPoints?schema_name=%24ne"), {200}, "[]", 0, {}, 0},
      {"query: bracket operator name", Request("GET", "/dsu/ids?schema_name[$ne]=x"), {200}, {}, 0, {}, kSeedCount},
      {"query: NUL after a stored name", Request("GET", "/dsu/dataPoints?schema_name=s1%00"), {200}, "[]", 0, {}, 0},
      {"query: stored name", Request("GET", "/dsu/dataPoints?schema_name=s1"), {200}, {}, 0, {}, 2},
      {"query: dotted value", Request("GET", "/dsu/ids?schema_namespace=n.s"), {200}, "[]", 0, {}, 0},
      {"query: invalid UTF-8 date", Request("GET", "/dsu/dataPoints?created_on_or_after=%FF%FE%00"), {400}},
      {"query: operator as offset", Request("GET", "/dsu/dataPoints?offset=" + gt), {400},
       R"("Offset not an integer")"},
      {"query: operator as limit", Request("GET", "/dsu/ids?limit=%24gt"), {400}, R"("Limit not an integer")"},
  };
}

TEST_F(HostileTest, Bodies) {
  for (const auto& c : BodyCases()) Run(c);
}

TEST_F(HostileTest, BodyKeys) {
  for (const auto& c : BodyKeyCases()) Run(c);
}

TEST_F(HostileTest, PathsAndQueries) {
  for (const auto& c : PathAndQueryCases()) Run(c);
}

TEST_F(HostileTest, Sizes) {
  for (const auto& c : SizeCases()) Run(c);
}

TEST_F(HostileTest, Framing) {
  for (const auto& c : FramingCases()) Run(c);
}

TEST_F(HostileTest, SmugglingAndHost) {
  for (const auto& c : SmugglingCases()) Run(c);
}

// The second request after a short Content-Length is parsed as a request of
// its own, on its own: the first creates an empty record, the second "s".
TEST_F(HostileTest, ShortLengthSplitsIntoTwoRequests) {
  const std::string bytes =
      "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "POST /dsu/dataPoints HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
      R"({"header":{"id":"s"}})";
  auto replies = ParseReplies(RawExchange(bytes, 10s));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 201);
  EXPECT_EQ(replies[1].status, 201);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"s"})"), 1);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":{"$exists":false}})"), 1);
  EXPECT_EQ(db().Count("dataPoints"), kSeedCount + 2);
}

// Pipelined requests on one connection are answered in order, each by its
// own handler: the count sees the create sent before it.
TEST_F(HostileTest, PipelinedRequestsAnswerInOrder) {
  const std::string bytes = Request("POST", "/dsu/dataPoints", R"({"header":{"id":"p1"}})", {}, false) +
                            Request("GET", "/dsu/count", {}, {}, false) +
                            Request("GET", "/dsu/dataPoints/p1", {}, {}, false) +
                            Request("DELETE", "/dsu/dataPoints/p1", {}, {}, false) +
                            Request("GET", "/dsu/count", {}, {}, false) +
                            Request("GET", "/nothing", {}, {}, true);
  auto replies = ParseReplies(RawExchange(bytes, 10s));
  std::vector<int> statuses;
  for (const auto& r : replies) statuses.push_back(r.status);
  ASSERT_EQ(statuses, (std::vector<int>{201, 200, 200, 200, 200, 404}));
  EXPECT_EQ(replies[1].body, std::to_string(kSeedCount + 1));
  EXPECT_NE(replies[2].body.find(R"("id":"p1")"), std::string::npos) << replies[2].body;
  EXPECT_EQ(replies[3].body, R"({"message":"Deleted successfully!","status":200})");
  EXPECT_EQ(replies[4].body, std::to_string(kSeedCount));
  EXPECT_EQ(replies[5].body, "404 page not found");
  EXPECT_EQ(db().Count("dataPoints"), kSeedCount);
}

// Values from the request cannot forge a line of the request log.
TEST_F(HostileTest, RequestValuesCannotForgeLogLines) {
  const size_t from = server().StdoutMark();
  auto r = Http("GET", "/dsu/dataPoints/x%0D%0AFORGED%20line?y=1%0AFORGED");
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(server().WaitForStdout("/dsu/dataPoints/x", 5s, from));
  const std::string out = server().Stdout().substr(from);
  EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
  EXPECT_EQ(out.find("\rFORGED"), std::string::npos) << out;
}

// A client that sends its request one byte every 200 ms holds one connection
// only: others are answered meanwhile, and it gets its answer in the end.
TEST_F(HostileTest, SlowClientDoesNotBlockOthers) {
  const std::string request = "GET /dsu/count HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n";
  load::Socket slow;
  ASSERT_TRUE(slow.Connect(kServicePort));
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::thread others([&] {
    while (!done.load()) {
      auto r = Http("GET", "/dsu/count");
      if (r.status == 200 && r.body == std::to_string(kSeedCount)) {
        served.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  int served_while_slow = 0;
  for (size_t i = 0; i < request.size(); ++i) {
    ASSERT_TRUE(slow.Send(std::string_view(request).substr(i, 1)));
    std::this_thread::sleep_for(200ms);
    if (i + 1 == request.size() - 1) served_while_slow = served.load();
  }
  const std::string answer = slow.ReadAll(10s);
  done = true;
  others.join();
  auto replies = ParseReplies(answer);
  ASSERT_EQ(replies.size(), 1u) << answer;
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, std::to_string(kSeedCount));
  EXPECT_GT(served_while_slow, 10);
  EXPECT_EQ(failed.load(), 0);
}

// Many slow clients that never finish, and others still served; when the
// slow ones give up, nothing was stored.
TEST_F(HostileTest, ManyStalledConnections) {
  std::vector<load::Socket> stalled(200);
  for (auto& s : stalled) {
    ASSERT_TRUE(s.Connect(kServicePort));
    ASSERT_TRUE(s.Send("POST /dsu/dataPoints HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"hea"));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = Http("GET", "/dsu/count");
    EXPECT_EQ(r.status, 200) << r.error;
  }
  stalled.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(db().Count("dataPoints"), kSeedCount);
  EXPECT_TRUE(server().Running());
}

// Ids and filter values that are not valid UTF-8. Stored text always is, so
// such a value matches nothing: not the record its repaired form (U+FFFD for
// each bad byte) would name. Each request gets the answer of a missing record
// or an empty match, and the records stay as they are.
class InvalidUtf8Test : public ServiceTest {
 protected:
  static constexpr std::string_view kRecords[] = {
      R"({"header":{"id":"\ufffd","schema_id":{"namespace":"\ufffd","name":"\ufffd"},"user_id":"test_id"}})",
      R"({"header":{"id":"a\ufffdb","schema_id":{"namespace":"ns","name":"a\ufffdb"},"user_id":"test_id"}})",
      R"({"header":{"id":"\ufffd\ufffd","schema_id":{"namespace":"\ufffd\ufffd","name":"\ufffd\ufffd"},"user_id":"test_id"}})",
  };
};

TEST_F(InvalidUtf8Test, MatchesNothingAndChangesNothing) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> body = std::nullopt;  // the exact answer
    std::optional<int> total_count = std::nullopt;
    std::optional<std::string> printed = std::nullopt;  // the delete's first stdout line
  };
  const std::string refused_date = R"("could not parse date \"yesterday\"")";
  const std::vector<Case> cases = {
      // The records are there under their own text.
      {"GET", "/dsu/dataPoints/%EF%BF%BD", 200},
      {"GET", "/dsu/ids?schema_name=%EF%BF%BD%EF%BF%BD", 200, {}, 1},
      // Ids.
      {"DELETE", "/dsu/dataPoints/%80", 500, "", {}, "\x80"},
      {"DELETE", "/dsu/dataPoints/a%FEb", 500, "", {}, "a\xfe" "b"},
      {"PUT", "/dsu/dataPoints/%C0%AF", 500, ""},
      {"PUT", "/dsu/dataPoints/%FF%FF", 500, ""},
      {"GET", "/dsu/dataPoints/%FF", 404, ""},
      {"GET", "/dsu/dataPoints/a%80b", 404, ""},
      // Filters.
      {"GET", "/dsu/ids?schema_name=%FF", 200, "[]", 0},
      {"GET", "/dsu/dataPoints?schema_name=%FF%FE", 200, "[]", 0},
      {"GET", "/dsu/ids?schema_namespace=%80", 200, "[]", 0},
      {"GET", "/dsu/dataPoints?schema_namespace=ns&schema_name=a%C0b", 200, "[]", 0},
      // The other checks still run, in their order.
      {"GET", "/dsu/dataPoints?schema_name=%FF&created_before=yesterday", 400, refused_date},
      {"GET", "/dsu/ids?schema_namespace=%FF&offset=abc", 400, R"("Offset not an integer")"},
      {"GET", "/dsu/ids?schema_name=%FF&limit=abc", 400, R"("Limit not an integer")"},
      {"GET", "/dsu/dataPoints?schema_name=%FF&offset=-1", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ASSERT_TRUE(db().DropDatabase());
    for (auto record : kRecords) ASSERT_TRUE(db().InsertJson("dataPoints", record));
    std::vector<std::string> before;
    for (const auto& d : db().Find("dataPoints")) before.push_back(ToJson(d.get()));

    const size_t from = server().StdoutMark();
    const std::string body = c.method == "PUT" ? R"({"header":{"id":"replaced"}})" : "";
    const HttpResponse r = Http(c.method, c.target, {}, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    if (c.total_count) {
      EXPECT_EQ(r.Header("X-Total-Count"), std::to_string(*c.total_count));
    }
    if (c.printed) {
      ASSERT_TRUE(server().WaitForStdout("/dsu/dataPoints/", 5s, from));
      EXPECT_TRUE(server().Stdout().substr(from).starts_with(*c.printed + "\n"))
          << server().Stdout().substr(from);
    }

    std::vector<std::string> after;
    for (const auto& d : db().Find("dataPoints")) after.push_back(ToJson(d.get()));
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace pm::testing
