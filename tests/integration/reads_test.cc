// The list, the id listing, the count and the read of one data point, over
// documents written straight into the database.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "dateparse/date_parser.h"
#include "harness.h"
#include "json/writer.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJson = "application/json; charset=utf-8";

// A document as the service stores it, for the acting user unless `user` says
// otherwise; `extra_header` is spliced into "header".
std::string Doc(std::string_view id, std::string_view extra_header = "",
                std::string_view user = "test_id", std::string_view body = "null") {
  // The strings go into the JSON unescaped, so a caller passes them already escaped: the C++
  // literal "x\\ny" arrives here as a backslash and an n, and the JSON parser turns that into a
  // newline. `body` is JSON text too, which is why the default "null" stores a null and "1" stores
  // a number.
  std::string header = R"("id":")" + std::string(id) + R"(","user_id":")" + std::string(user) + '"';
  // The comma is added only with something behind it, as a trailing one would make the JSON
  // invalid. `extra_header` therefore holds whole members without a leading comma, such as what
  // Millis returns.
  if (!extra_header.empty()) header += "," + std::string(extra_header);
  return R"({"header":{)" + header + R"(},"body":)" + std::string(body) + "}";
}

// Gives one header member, to be passed to Doc as `extra_header`. The extended JSON form takes the
// number as a string and keeps all 64 bits, so instants before 1970 can be given as negative
// values.
std::string Millis(long long ms) {
  return R"("creation_date_time":{"$date":{"$numberLong":")" + std::to_string(ms) + R"("}})";
}

// The header ids of a list (key "header") or id listing (key "Header"), in order.
std::vector<std::string> HeaderIds(const std::string& body, std::string_view key = "header") {
  std::vector<std::string> out;
  // Matches only where "id" is the first member of the header object, so a change in the written
  // member order would make ids vanish from the result. The key is case-sensitive, which keeps
  // "header" and "Header" apart. An id is read up to the next quote and is not unescaped. The
  // custom raw string delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote.
  const std::regex re("\"" + std::string(key) + R"re(":\{"id":"([^"]*)")re");
  // The iterator refers to both `body` and `re`, so both have to outlive the loop; a
  // default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

using Ids = std::vector<std::string>;

class ReadsTest : public ServiceTest {
 protected:
  // A failed ASSERT leaves only this helper: the test is marked as failed but goes on with the
  // document missing. Tests insert in the order in which they expect the documents back.
  void Insert(const std::string& doc) { ASSERT_TRUE(db().InsertJson("dataPoints", doc)); }

  // Runs the query on the list and on the id listing, checks that both
  // answer 200 with the same header ids and X-Total-Count, and gives the ids.
  static Ids Listed(std::string_view query) {
    // The query goes into the URL as it is, so callers percent-encode it themselves. An empty one
    // sends no question mark at all.
    const std::string q = query.empty() ? "" : "?" + std::string(query);
    auto list = Http("GET", "/dsu/dataPoints" + q);
    auto ids = Http("GET", "/dsu/ids" + q);
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(ids.status, 200) << ids.body;
    EXPECT_EQ(list.Header("Content-Type"), kJson);
    const Ids listed = HeaderIds(list.body);
    EXPECT_EQ(HeaderIds(ids.body, "Header"), listed) << ids.body;
    // The header counts the entries of this answer, not all matches: over ten documents, offset=8
    // must give "2".
    EXPECT_EQ(list.Header("X-Total-Count"), std::to_string(listed.size()));
    EXPECT_EQ(ids.Header("X-Total-Count"), std::to_string(listed.size()));
    // HeaderIds also gives nothing for a body it does not recognise, so an empty result is checked
    // against the literal empty array.
    if (listed.empty()) {
      EXPECT_EQ(list.body, "[]");
      EXPECT_EQ(ids.body, "[]");
    }
    return listed;
  }
};

TEST_F(ReadsTest, EmptyStore) {
  EXPECT_EQ(Listed(""), Ids{});
  // With nothing to count the answer is 404 with an empty body, not a 0, while the two listings
  // answer 200 with an empty array.
  auto count = Http("GET", "/dsu/count");
  EXPECT_EQ(count.status, 404);
  EXPECT_EQ(count.body, "");
  auto one = Http("GET", "/dsu/dataPoints/a1");
  EXPECT_EQ(one.status, 404);
  EXPECT_EQ(one.body, "");
}

// ---------------------------------------------------------------------------
// Paging

struct PageCase {
  std::string query;
  Ids expected;
};

TEST_F(ReadsTest, OffsetAndLimitPageInNaturalOrder) {
  // No request here asks for an order, so the expectations rest on documents coming back as they
  // were inserted.
  for (int i = 0; i < 10; ++i) Insert(Doc("p" + std::to_string(i)));
  const Ids all = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"};
  // The offset is applied before the limit, whichever comes first in the query: offset=8&limit=1
  // skips p0 to p7 and then gives p8. %2B2 decodes to +2, so an explicit plus sign is accepted. A
  // limit of 0 means no limit, and a negative one counts by its size: -3 gives three entries, -30
  // exceeds the ten stored and gives all. The two ends of the 32-bit range are legal values,
  // including -2147483648, whose positive counterpart does not fit in 32 bits.
  const std::vector<PageCase> cases = {
      {"", all},
      {"offset=8", {"p8", "p9"}},
      {"offset=8&limit=1", {"p8"}},
      {"limit=1&offset=8", {"p8"}},
      {"offset=0", all},
      {"offset=%2B2&limit=%2B2", {"p2", "p3"}},
      {"offset=10", {}},
      {"offset=2147483647", {}},
      {"limit=0", all},
      {"limit=3", {"p0", "p1", "p2"}},
      {"limit=-3", {"p0", "p1", "p2"}},
      {"limit=-30", all},
      {"limit=2147483647", all},
      {"limit=-2147483648", all},
      {"offset=8&offset=0", {"p8", "p9"}},  // the first value counts
      {"offset=7&limit=-2", {"p7", "p8"}},
      {"something=else", all},
  };
  for (const auto& c : cases) {
    // The checks fail inside Listed, on lines shared by all cases; the trace tells which query was
    // running.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Listed(c.query), c.expected);
  }
  auto count = Http("GET", "/dsu/count?offset=8&limit=1");  // takes no parameters
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(count.Header("Content-Type"), kJson);
  // Honouring offset=8&limit=1 would have left a count of 1.
  EXPECT_EQ(count.body, "10");
}

struct BadParamCase {
  std::string query;
  std::string answer;
};

TEST_F(ReadsTest, BadParametersAreRefusedWithAJsonString) {
  Insert(Doc("p0"));
  // The quotes belong to the expected body, which is a JSON string and not plain text.
  const std::string offset = R"("Offset not an integer")";
  const std::string limit = R"("Limit not an integer")";
  // Two refusals are told apart: 3000000000 is an integer but does not fit in 32 bits, so it is
  // out of range, while a number beyond 64 bits is reported as no integer at all. A parameter that
  // is present but empty is refused, not treated as absent. The offset passes both its checks
  // before the limit is looked at, so in the last case its range error wins over the malformed
  // limit. Decoded spaces around a number are not trimmed.
  const std::vector<BadParamCase> cases = {
      {"offset=abc", offset},
      {"offset=", offset},
      {"offset", offset},
      {"offset=1.0", offset},
      {"offset=%201", offset},
      {"offset=1%20", offset},
      {"offset=0x10", offset},
      {"offset=%2B-1", offset},
      {"offset=99999999999999999999", offset},  // beyond 64 bits
      {"limit=2.5", limit},
      {"limit=", limit},
      {"limit=1e3", limit},
      {"offset=abc&limit=abc", offset},  // offset is checked first
      {"limit=abc&offset=1", limit},
      {"offset=3000000000", R"("Offset out of range")"},
      {"offset=-2147483649", R"("Offset out of range")"},
      {"limit=2147483648", R"("Limit out of range")"},
      {"limit=-3000000000", R"("Limit out of range")"},
      {"offset=3000000000&limit=abc", R"("Offset out of range")"},
  };
  for (const auto& c : cases) {
    for (std::string route : {"/dsu/dataPoints", "/dsu/ids"}) {
      SCOPED_TRACE(route + "?" + c.query);
      auto r = Http("GET", route + "?" + c.query);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.Header("Content-Type"), kJson);
      EXPECT_EQ(r.body, c.answer);
      // A refusal carries no count header at all, not even a zero.
      EXPECT_FALSE(r.Header("X-Total-Count"));
    }
  }
}

TEST_F(ReadsTest, NegativeOffsetIsADatabaseError) {
  Insert(Doc("p0"));
  for (std::string route : {"/dsu/dataPoints", "/dsu/ids"}) {
    SCOPED_TRACE(route);
    // -1 is an integer within 32 bits, so it gets past the parameter checks and fails later, with
    // 500 and no body instead of 400 and a message. A negative limit, in contrast, is accepted.
    auto r = Http("GET", route + "?offset=-1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
}

// ---------------------------------------------------------------------------
// Filters

struct FilterCase {
  std::string query;
  Ids expected;
};

constexpr long long kJune1 = 1527811200000;  // 2018-06-01T00:00:00Z

TEST_F(ReadsTest, DateBoundsAreInclusiveBelowAndExclusiveAbove) {
  // This is 0001-01-01T00:00:00Z, far below the other three, so it shows up whenever there is only
  // an upper bound. The others lie one millisecond apart around the bound, so that an error of a
  // single millisecond, or a wrong inclusive end, changes the result.
  Insert(Doc("zero", Millis(-62135596800000)));
  Insert(Doc("a", Millis(kJune1 - 1)));
  Insert(Doc("b", Millis(kJune1)));
  Insert(Doc("c", Millis(kJune1 + 1)));
  // Ten digits are read as seconds, thirteen as milliseconds, eight as a calendar date and four as
  // a year. Zoned values are converted first: 20:00:00.001 at -04:00 is one millisecond past
  // midnight UTC, exactly the instant of "c", which the upper bound leaves out; 09:00:00.001 JST
  // is the same instant and as a lower bound keeps only "c". The plus of an offset is written %2B
  // because a bare one decodes to a space. Paging works on the filtered result: offset=1 skips "b"
  // and not "zero".
  const std::vector<FilterCase> cases = {
      {"created_on_or_after=2018-06-01", {"b", "c"}},
      {"created_before=2018-06-01", {"zero", "a"}},
      {"created_on_or_after=1527811200", {"b", "c"}},
      {"created_before=1527811200", {"zero", "a"}},
      {"created_on_or_after=2018-06-01&created_before=1527811200", {}},
      {"created_on_or_after=2018-06-01T00:00:00Z&created_before=2018-06-01T00:00:00Z", {}},
      {"created_on_or_after=2018-05-31T23:59:59.999Z&created_before=2018-06-01T00:00:00.001Z",
       {"a", "b"}},
      {"created_on_or_after=2018-06-01T02:00:00%2B02:00", {"b", "c"}},
      {"created_before=2018-05-31T20:00:00.001-04:00", {"zero", "a", "b"}},
      {"created_before=2018-06-01%2002:00:00%20CEST", {"zero", "a"}},
      {"created_on_or_after=Fri,%2001%20Jun%202018%2009:00:00.001%20JST", {"c"}},
      {"created_before=1527811200001", {"zero", "a", "b"}},  // milliseconds
      {"created_on_or_after=2018&created_before=2019", {"a", "b", "c"}},
      {"created_on_or_after=20180601", {"b", "c"}},
      {"created_on_or_after=2018-06-01&offset=1", {"c"}},
      {"created_on_or_after=2018-06-01&limit=1", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Listed(c.query), c.expected);
  }
}

TEST_F(ReadsTest, TheLowerDateIsLoggedRawWhateverTheOutcome) {
  Insert(Doc("a", Millis(kJune1)));
  struct Case {
    std::string query;
    std::string raw;  // decoded value, as the parser sees it
    std::string logged;
  };
  // The line is logged even though parsing then fails. A newline in the value comes out as %0A, so
  // one request cannot produce two log lines, while the space stays as it is. In the last case the
  // answer is the date's error, although the offset is malformed too.
  const std::vector<Case> cases = {
      {"created_on_or_after=yesterday", "yesterday", "yesterday"},
      {"created_on_or_after=2018-02-30", "2018-02-30", "2018-02-30"},
      {"created_on_or_after=x%0AForged%20line", "x\nForged line", "x%0AForged line"},
      {"created_on_or_after=yesterday&offset=abc", "yesterday", "yesterday"},  // dates first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The expected message is taken from the parser itself, so the test does not depend on its
    // wording. The ASSERT is needed because error() may be read only when there is no value.
    const auto parsed = pm::dateparse::ParseAny(c.raw);
    ASSERT_FALSE(parsed.has_value());
    // Marked before the request, so that output of earlier requests cannot satisfy the wait below.
    const size_t from = server().StderrMark();
    auto r = Http("GET", "/dsu/dataPoints?" + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    EXPECT_EQ(r.body, pm::json::JsonString(parsed.error().message));
    EXPECT_TRUE(server().WaitForStderr("Time is= " + c.logged + "\n", 5s, from))
        << server().Stderr().substr(from);
    // The wait only shows that the line came; the exact comparison shows that nothing else was
    // logged with it.
    EXPECT_EQ(server().Stderr().substr(from), "Time is= " + c.logged + "\n");
  }

  // A good lower date is logged too; the upper one never is.
  size_t from = server().StderrMark();
  EXPECT_EQ(Listed("created_on_or_after=2018-06-01&created_before=2019"), Ids{"a"});
  // Listed asks both the list and the id listing: two lines.
  EXPECT_TRUE(server().WaitForStderr("Time is= 2018-06-01\nTime is= 2018-06-01\n", 5s, from));
  from = server().StderrMark();
  auto before = Http("GET", "/dsu/dataPoints?created_before=yesterday");
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, pm::json::JsonString(pm::dateparse::ParseAny("yesterday").error().message));
  EXPECT_EQ(Http("GET", "/dsu/ids?created_before=2019").status, 200);
  // A later lower date, so that a line of the two requests above would have come out.
  EXPECT_EQ(Http("GET", "/dsu/ids?created_on_or_after=2000").status, 200);
  EXPECT_TRUE(server().WaitForStderr("Time is= 2000\n", 5s, from));
  EXPECT_EQ(server().Stderr().substr(from), "Time is= 2000\n");
}

TEST_F(ReadsTest, SchemaFiltersCompareTextExactly) {
  auto schema = [](std::string ns, std::string name) {
    return R"("schema_id":{"namespace":")" + ns + R"(","name":")" + name + R"(","version":{"major":0,"minor":0}})";
  };
  Insert(Doc("empty", schema("", "")));
  Insert(Doc("hr", schema("omh", "heart-rate")));
  Insert(Doc("HR", schema("OMH", "Heart-Rate")));
  Insert(Doc("steps", schema("omh", "steps")));
  Insert(Doc("spaced", schema("omh", "heart rate")));
  // An empty value is a filter of its own: it selects the document with the empty name instead of
  // all five. A plus sign and %20 both decode to a space. The first encoded object reads
  // {"$ne":""}; run as an operator it would match the four documents with a name, but compared as
  // text it matches none. In the last case the brackets are part of the parameter name, which
  // makes it an unknown parameter, so nothing is filtered.
  const std::vector<FilterCase> cases = {
      {"schema_name=", {"empty"}},
      {"schema_name", {"empty"}},
      {"schema_name=heart-rate", {"hr"}},
      {"schema_name=heart+rate", {"spaced"}},
      {"schema_name=heart%20rate", {"spaced"}},
      {"schema_namespace=omh", {"hr", "steps", "spaced"}},
      {"schema_namespace=omh&schema_name=steps", {"steps"}},
      {"schema_namespace=OMH&schema_name=steps", {}},
      {"schema_name=steps&schema_name=heart-rate", {"steps"}},
      {"schema_name=HEART-RATE", {}},
      // No operator smuggled through a value.
      {"schema_name=%7B%22%24ne%22%3A%22%22%7D", {}},
      {"schema_name=%7B%22%24ne%22%3Anull%7D", {}},
      {"schema_name=%24ne", {}},
      {"schema_name=%7B", {}},
      {"schema_namespace=%7B%22%24exists%22%3Atrue%7D", {}},
      {"schema_name%5B%24ne%5D=x", {"empty", "hr", "HR", "steps", "spaced"}},
  };
  // Taken before the queries, to show afterwards that none of them changed the stored documents.
  const auto before = db().Find("dataPoints");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Listed(c.query), c.expected);
  }
  const auto after = db().Find("dataPoints");
  // The loop below indexes `before` with the size of `after`, so a difference in size has to stop
  // the test here.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(ToJson(after[i].get()), ToJson(before[i].get()));
}

// ---------------------------------------------------------------------------
// What is written

TEST_F(ReadsTest, IdListingWritesHeaderWithBothProperties) {
  // The four documents lack more and more: first nothing, then both property values, then the id,
  // then everything but the owner. Whatever is missing must be written as 0 or as an empty string,
  // never left out. The 3000000000 shows that the number is not cut to 32 bits.
  Insert(Doc("a", R"("additional_properties":{"sequence_id":5,"delete":1})"));
  Insert(Doc("b", R"("additional_properties":{})"));
  Insert(R"({"header":{"user_id":"test_id","additional_properties":{"sequence_id":{"$numberLong":"3000000000"}}}})");
  Insert(R"({"header":{"user_id":"test_id"}})");
  auto r = Http("GET", "/dsu/ids");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), kJson);
  EXPECT_EQ(r.Header("X-Total-Count"), "4");
  EXPECT_EQ(r.body,
            R"([{"Header":{"id":"a","additional_properties":{"sequence_id":5,"delete":1}}},)"
            R"({"Header":{"id":"b","additional_properties":{"sequence_id":0,"delete":0}}},)"
            R"({"Header":{"id":"","additional_properties":{"sequence_id":3000000000,"delete":0}}},)"
            R"({"Header":{"id":"","additional_properties":{"sequence_id":0,"delete":0}}}])");
}

TEST_F(ReadsTest, ListAndReadOfOneWriteWholeRecords) {
  Insert(R"({"_id":{"$oid":"0123456789abcdef01234567"},"header":{"id":"full",)"
         R"("creation_date_time":{"$date":{"$numberLong":"1525161600123"}},)"
         R"("schema_id":{"namespace":"omh","name":"hr","version":{"major":1,"minor":{"$numberLong":"3000000000"}}},)"
         R"("acquisition_provenance":{"source_name":"w","source_creation_date_time":"t","modality":"m"},)"
         R"("user_id":"test_id","additional_properties":{"sequence_id":7}},)"
         R"("body":{"z":[1,2.5,"<&>"],"a":{"n":null,"t":true}}})");
  Insert(R"({"_id":{"$oid":"0123456789abcdef01234568"},"header":{"user_id":"test_id"}})");
  // The service runs in the test's zone; only the zone-free parts are fixed here.
  const std::string full_tail =
      R"(,"schema_id":{"namespace":"omh","name":"hr","version":{"major":1,"minor":3000000000}},)"
      R"("acquisition_provenance":{"source_name":"w","source_creation_date_time":"t","modality":"m"},)"
      R"("user_id":"test_id","additional_properties":{"sequence_id":7,"delete":0}},)"
      R"("body":{"a":{"n":null,"t":true},"z":[1,2.5,"\u003c\u0026\u003e"]}})";
  // Expected for the document that has only an id of its own and an owner: every other member is
  // still written, with empty strings, zeros, the year 1 instant and a null body.
  const std::string bare =
      R"({"id":"0123456789abcdef01234568","header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z",)"
      R"("schema_id":{"namespace":"","name":"","version":{"major":0,"minor":0}},)"
      R"("acquisition_provenance":{"source_name":"","source_creation_date_time":"","modality":""},)"
      R"("user_id":"test_id","additional_properties":{"sequence_id":0,"delete":0}},"body":null})";

  auto one = Http("GET", "/dsu/dataPoints/full");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.Header("Content-Type"), kJson);
  // The stored instant is 08:00:00.123 UTC, so the day is still 1 May in any zone from UTC-08:00
  // eastwards; the time after the T is left unchecked.
  EXPECT_TRUE(one.body.starts_with(R"({"id":"0123456789abcdef01234567","header":{"id":"full","creation_date_time":"2018-05-01T)"))
      << one.body;
  EXPECT_TRUE(one.body.ends_with(full_tail)) << one.body;

  auto list = Http("GET", "/dsu/dataPoints");
  ASSERT_EQ(list.status, 200);
  // Ties the list to the single read byte for byte, including the zone-dependent time that was
  // left out above.
  EXPECT_EQ(list.body, "[" + one.body + "," + bare + "]");
}

TEST_F(ReadsTest, AnotherUsersDocumentIsLeftOutAndItsReadDenied) {
  Insert(Doc("a1", "", "someone"));
  Insert(R"({"header":{"id":"nobody's"}})");  // no owner at all
  // Stored with a real newline in the id, which the request below writes as %0A.
  Insert(Doc("x\\ny", "", "someone"));
  Insert(Doc("mine"));
  EXPECT_EQ(Listed(""), Ids{"mine"});
  EXPECT_EQ(Http("GET", "/dsu/count").body, "1");

  struct Case {
    std::string path_id;
    std::string logged;
  };
  // A document without an owner is denied like one that belongs to someone else. The newline,
  // decoded from the path to find the document, is encoded again in the log.
  for (const Case& c : std::vector<Case>{{"a1", "a1"}, {"nobody's", "nobody's"}, {"x%0Ay", "x%0Ay"}}) {
    SCOPED_TRACE(c.path_id);
    const size_t from = server().StderrMark();
    auto r = Http("GET", "/dsu/dataPoints/" + c.path_id);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(server().WaitForStderr("Access denied to " + c.logged + " by test_id\n", 5s, from))
        << server().Stderr().substr(from);
  }
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/mine").status, 200);
  // Ids are case-sensitive: "Mine" matches no document, so the answer is 404 and not a denial.
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/Mine").status, 404);
}

TEST_F(ReadsTest, ReadOfOneAnswersTheFirstOfSharedIds) {
  // The bodies differ only to tell which of the documents with a shared id was answered.
  Insert(Doc("dup", "", "test_id", "1"));
  Insert(Doc("dup", "", "test_id", "2"));
  Insert(Doc("theirs-first", "", "someone", "1"));
  Insert(Doc("theirs-first", "", "test_id", "2"));
  auto r = Http("GET", "/dsu/dataPoints/dup");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(R"("body":1})")) << r.body;
  // No owner condition in the lookup: the first match decides.
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/theirs-first").status, 401);
}

TEST_F(ReadsTest, AnInstantThatCannotBeWrittenFailsTheAnswer) {
  // 10000-01-01T00:00:00Z and later cannot be written in RFC 3339.
  Insert(Doc("far", Millis(253402300800000)));
  Insert(Doc("near", Millis(kJune1)));
  const size_t from = server().StderrMark();
  auto list = Http("GET", "/dsu/dataPoints");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body, "");
  // The count is sent even though the body could not be written: it covers both documents, also
  // the one that caused the failure.
  EXPECT_EQ(list.Header("X-Total-Count"), "2");
  EXPECT_TRUE(server().WaitForStderr("panic recovered", 5s, from)) << server().Stderr().substr(from);
  auto one = Http("GET", "/dsu/dataPoints/far");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(one.body, "");
  // The id listing carries no instant.
  EXPECT_EQ(Listed("created_before=2019").size(), 1u);
  auto ids = Http("GET", "/dsu/ids");
  EXPECT_EQ(ids.status, 200);
  EXPECT_EQ(HeaderIds(ids.body, "Header"), (Ids{"far", "near"}));
  // The service goes on.
  EXPECT_EQ(Http("GET", "/dsu/dataPoints/near").status, 200);
}

// ---------------------------------------------------------------------------
// Host zone

struct ZoneCase {
  std::string tz;
  std::string summer;  // 2018-07-01T10:00:00.123Z
  std::string winter;  // 2018-01-15T10:00:00Z
};

TEST_F(ReadsTest, InstantsAreReadBackInTheHostsZone) {
  Insert(Doc("summer", Millis(1530439200123)));
  Insert(Doc("winter", Millis(1516010400000)));
  Insert(Doc("zero", Millis(-62135596800000)));
  // Http is not told which server to ask, so the fixture's own service has to be gone before
  // others answer in its place. The documents are already in the database, where each of the
  // servers started below finds them.
  StopService();
  // Two instants per zone show that the offset follows the date: Oslo is at +02:00 in July and
  // +01:00 in January. St. John's adds offsets with half hours: 10:00 minus 2:30 gives 07:30. A
  // fraction is written only when there is one, and UTC appears as Z.
  const std::vector<ZoneCase> cases = {
      {"UTC", "2018-07-01T10:00:00.123Z", "2018-01-15T10:00:00Z"},
      {"Europe/Oslo", "2018-07-01T12:00:00.123+02:00", "2018-01-15T11:00:00+01:00"},
      {"America/St_Johns", "2018-07-01T07:30:00.123-02:30", "2018-01-15T06:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    auto s = PmServer::Start(MongoUri(), {{"TZ", c.tz}});
    ASSERT_TRUE(s);
    auto creation = [](std::string_view id) {
      auto r = Http("GET", "/dsu/dataPoints/" + std::string(id));
      EXPECT_EQ(r.status, 200);
      std::smatch m;
      static const std::regex kTime(R"re("creation_date_time":"([^"]*)")re");
      // Without a match the whole body is returned as text, so the comparison fails and shows what
      // the service answered.
      return std::regex_search(r.body, m, kTime) ? m[1].str() : "<none in " + r.body + ">";
    };
    EXPECT_EQ(creation("summer"), c.summer);
    EXPECT_EQ(creation("winter"), c.winter);
    // Unlike the other two, this instant is not moved into the host's zone.
    EXPECT_EQ(creation("zero"), "0001-01-01T00:00:00Z");
    // A date without a zone means UTC, whatever the host's zone.
    EXPECT_EQ(Listed("created_on_or_after=2018-07-01T10:00:00.123"), Ids{"summer"});
    EXPECT_EQ(Listed("created_before=2018-07-01%2010:00:00.124"), (Ids{"summer", "winter", "zero"}));
    EXPECT_EQ(Listed("created_before=2018-07-01T10:00:00.123"), (Ids{"winter", "zero"}));
  }
}

}  // namespace
}  // namespace pm::testing
