// The data point's JSON forms: output, and binding with its pre-scan.
#include "records/data_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data_point_testing.h"

namespace pm::records {
namespace {

// ---------------------------------------------------------------------------
// JSON output.

TEST(DataPointJson, ZeroRecord) { EXPECT_EQ(ToJson(DataPoint{}), kZeroJson); }

// The expected text fixes the order of the record's own fields, while the body's keys are sorted
// whatever order they were stored in. Programs that compare the output as text would notice a
// change in either.
TEST(DataPointJson, FullRecordInDeclarationOrder) {
  DataPoint dp;
  dp.ID = IdFromHex("5AE8A6C1E1382339A87A8A3F");
  Header& h = dp.Header;
  h.ID = "h-1";
  // The three numbers are seconds since 1970, nanoseconds and the zone offset in seconds.
  // 1525161600 is 08:00:00 UTC, so an offset of 7200 shows it as 10:00:00 with +02:00.
  h.CreationDateTime = Instant{1525161600, 123456789, 7200};
  h.SchemaID = {"omh", "blood-pressure", {1, -2}};
  h.AcquisitionProvenance = {"phone", "not a time <&>", "sensed"};
  h.UserID = "a\"b\\c\n\t\x01";
  h.AdditionalProperties = {9223372036854775807, -1};
  // A BSON date holds milliseconds and no offset, so the zone is pinned to UTC before the body's
  // value of 5 is expected as 00:00:00.005Z.
  ScopedTimeZone tz("UTC");
  // Out of order, as another program may have stored it.
  dp.Body = BODY("{", "b", BCON_DOUBLE(1), "a", "[", BCON_DOUBLE(1.5), BCON_UTF8("x"),
                 BCON_BOOL(true), BCON_NULL, BCON_INT64(-7), "]", "B", "{", "}",
                 "\xC3\xA9", BCON_DOUBLE(1e21), "aa", BCON_DATE_TIME(5), "}");

  // Sorting goes by bytes: "B" (0x42) comes before "a" (0x61), "a" before the longer "aa", then
  // "b", and "é" last because its first byte is 0xC3. Doubles with a whole value lose their point,
  // so 1.0 is written as 1.
  EXPECT_EQ(ToJson(dp),
            R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"h-1",)"
            R"("creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
            R"("schema_id":{"namespace":"omh","name":"blood-pressure","version":{"major":1,"minor":-2}},)"
            R"("acquisition_provenance":{"source_name":"phone",)"
            R"("source_creation_date_time":"not a time \u003c\u0026\u003e","modality":"sensed"},)"
            R"("user_id":"a\"b\\c\n\t\u0001",)"
            R"("additional_properties":{"sequence_id":9223372036854775807,"delete":-1}},)"
            R"("body":{"B":{},"a":[1.5,"x",true,null,-7],"aa":"1970-01-01T00:00:00.005Z",)"
            R"("b":1,"é":1e+21}})");
}

TEST(DataPointJson, InstantForms) {
  struct Case {
    Instant at;
    const char* want;
  };
  // A default Instant is the start of year 1, not of 1970. Nanoseconds count forward even before
  // 1970: second -1 plus 999000000 ns gives 23:59:59.999. The clock moves by the full offset
  // although the zone text is cut to minutes: -90 turns 08:00:00 into 07:58:30 with -00:01. An
  // offset of -30 is shown as +00:00, because Z stands for an offset of exactly zero.
  const Case cases[] = {
      {Instant{}, "0001-01-01T00:00:00Z"},
      {Instant{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Instant{-1, 999000000, 0}, "1969-12-31T23:59:59.999Z"},
      {Instant{1525161600, 500000000, 0}, "2018-05-01T08:00:00.5Z"},
      {Instant{1525161600, 1000, 0}, "2018-05-01T08:00:00.000001Z"},
      {Instant{1525161600, 0, -19800}, "2018-05-01T02:30:00-05:30"},
      {Instant{1525161600, 0, 86340}, "2018-05-02T07:59:00+23:59"},
      // Offsets are shown in whole minutes, truncated toward zero.
      {Instant{1525161600, 0, -90}, "2018-05-01T07:58:30-00:01"},
      {Instant{1525161600, 0, -30}, "2018-05-01T07:59:30+00:00"},
      // The year is counted in the instant's own zone.
      {Instant{-62167222800, 0, 3600}, "0000-01-01T00:00:00+01:00"},
      {Instant{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    DataPoint dp;
    dp.Header.CreationDateTime = c.at;
    const std::string text = ToJson(dp);
    // The search text includes the key and both quotes, so a time with extra digits or another
    // zone suffix cannot match by accident.
    EXPECT_NE(text.find(std::string("\"creation_date_time\":\"") + c.want + "\""),
              std::string::npos)
        << text;
  }
}

TEST(DataPointJson, UnwritableValuesFailTheWriter) {
  struct Case {
    const char* name;
    std::function<void(DataPoint&)> set;
  };
  // The year limits apply to the local clock of the instant. 253402299000 is 23:30 UTC on the last
  // day of 9999, and one hour of offset carries it into year 10000. -62167219201 is one second
  // before year 0 begins.
  const Case cases[] = {
      {"year 10000 in its own zone",
       [](DataPoint& d) { d.Header.CreationDateTime = Instant{253402299000, 0, 3600}; }},
      {"year -1", [](DataPoint& d) { d.Header.CreationDateTime = Instant{-62167219201, 0, 0}; }},
      {"instant in the body",
       [](DataPoint& d) { d.Body = BODY("[", BCON_DATE_TIME(253402300800000), "]"); }},
      {"NaN in the body",
       [](DataPoint& d) {
         // JSON has no number for NaN or infinity, so the writer has to report a failure instead
         // of putting out text that a parser would refuse.
         d.Body = BODY("{", "x", BCON_DOUBLE(std::numeric_limits<double>::quiet_NaN()), "}");
       }},
      {"infinity in the body",
       [](DataPoint& d) { d.Body = BODY(BCON_DOUBLE(std::numeric_limits<double>::infinity())); }},
  };
  for (const Case& c : cases) {
    DataPoint dp;
    c.set(dp);
    // The writer keeps the failure as state, which is read after the whole record has been
    // written; WriteJson's call here yields no result to check.
    json::JsonWriter w;
    WriteJson(w, dp);
    EXPECT_TRUE(w.failed()) << c.name << ": " << w.text();
  }
}

// This form spells its key "Header" where the full record has "header". It holds the id and the
// additional properties alone, with no body or other header fields. The value 3000000000 does not
// fit in 32 signed bits, so a narrower field would show up here.
TEST(DataPointJson, IdDataPointUsesCapitalHeader) {
  IdDataPoint dp;
  dp.Header.ID = "x<1>";
  dp.Header.AdditionalProperties = {3000000000, 1};
  EXPECT_EQ(ToJson(dp),
            R"({"Header":{"id":"x\u003c1\u003e","additional_properties":{"sequence_id":3000000000,"delete":1}}})");
}

// ---------------------------------------------------------------------------
// Binding.

TEST(BindDataPoint, BindsRecords) {
  // Each expected record starts from zero, and want sets what the input should have changed. A
  // field that binding touches by mistake therefore differs from the expected record too.
  struct Case {
    const char* name;
    std::string body;
    std::function<void(DataPoint&)> want;  // applied to a zero record
  };
  const auto none = [](DataPoint&) {};
  // Reading stops at the end of the first value, so whatever follows "{}" or "null" is ignored,
  // even an unclosed brace. A wrong bracket inside that first value is still an error, as the
  // Fails test shows.
  const Case cases[] = {
      {"empty object", "{}", none},
      {"top-level null", "null", none},
      {"null with blanks and trailing text", " \r\n\tnull garbage", none},
      {"trailing garbage", R"({"header":{}} garbage)", none},
      {"second value not read", "{} {", none},
      {"brackets and quotes inside strings", R"({"body":"}]\"{["} ])",
       [](DataPoint& d) { d.Body = BODY(BCON_UTF8("}]\"{[")); }},
      {"keys ignoring case", R"({"HEADER":{"User_ID":"u","Schema_ID":{"NAME":"n"}},"Body":true})",
       [](DataPoint& d) {
         d.Header.UserID = "u";
         d.Header.SchemaID.Name = "n";
         d.Body = BODY(BCON_BOOL(true));
       }},
      {"long s folds to s", "{\"header\":{\"u\xC5\xBF" "er_id\":\"u\"}}",
       [](DataPoint& d) { d.Header.UserID = "u"; }},
      {"unknown keys ignored",
       R"({"owner":"x","header":{"owner":{"deep":[1,{"a":null}]},"schema_id":{"nope":true}}})",
       none},
      {"fields among unknown members at every level",
       R"({"header":{"x":[{"user_id":"no"}],"user_id":"a","schema_id":{"y":{"name":"no"},)"
       R"("Name":"n","version":{"z":[1,{"major":2}],"major":1}},"w":{"id":"no"},"ID":"i"}})",
       [](DataPoint& d) {
         // Keys such as "user_id" below an unknown member must not reach the record. After
         // skipping that member the reader has to be back on the right level: the "major" of 2
         // inside "z" is passed over and the 1 beside it is taken.
         d.Header.UserID = "a";
         d.Header.ID = "i";
         d.Header.SchemaID.Name = "n";
         d.Header.SchemaID.Version.Major = 1;
       }},
      {"later key overwrites", R"({"header":{"user_id":"a","user_id":"b"}})",
       [](DataPoint& d) { d.Header.UserID = "b"; }},
      {"nested record given twice is merged",
       R"({"header":{"user_id":"a","schema_id":{"name":"n"}},"header":{"id":"x","schema_id":{"namespace":"s"}}})",
       [](DataPoint& d) {
         // A second "header" continues from the first one instead of starting empty, and the same
         // holds for "schema_id" inside it. The name from the first and the namespace from the
         // second both survive.
         d.Header.UserID = "a";
         d.Header.ID = "x";
         d.Header.SchemaID.Name = "n";
         d.Header.SchemaID.NameSpace = "s";
       }},
      {"null leaves fields as they are",
       R"({"header":{"user_id":"a","creation_date_time":"2018-05-01T10:00:00Z"},)"
       R"("header":{"user_id":null,"creation_date_time":null,"schema_id":null,)"
       R"("additional_properties":{"sequence_id":null}},"header":null})",
       [](DataPoint& d) {
         // Null keeps an earlier header value, whether it is given for a field, a nested record or
         // the whole header. The id and the body differ: for them a later null clears what came
         // before.
         d.Header.UserID = "a";
         d.Header.CreationDateTime = Instant{1525168800, 0, 0};
       }},
      {"body null after a body", R"({"body":[1],"body":null})", none},
      {"second body object replaces the first", R"({"body":{"x":1},"body":{"y":2}})",
       [](DataPoint& d) { d.Body = BODY("{", "y", BCON_DOUBLE(2), "}"); }},
      {"integers",
       R"({"header":{"additional_properties":{"sequence_id":5,"delete":3000000000},)"
       R"("schema_id":{"version":{"major":-0,"minor":-9223372036854775808}}}})",
       [](DataPoint& d) {
         // For an integer field -0 is plain 0, and the smallest 64-bit value still fits. One step
         // below it is refused in the Fails test.
         d.Header.AdditionalProperties = {5, 3000000000};
         d.Header.SchemaID.Version = {0, std::numeric_limits<int64_t>::min()};
       }},
      {"body numbers are doubles",
       R"({"body":[-0,0,1e2,1.0,18446744073709551616,9223372036854775808,-9223372036854775809,1.5e-7,0.1]})",
       [](DataPoint& d) {
         // Body numbers become doubles even when written as integers, so values past 64 bits, such
         // as 18446744073709551616, are accepted here while an integer field refuses them.
         d.Body = BODY("[", BCON_DOUBLE(-0.0), BCON_DOUBLE(0), BCON_DOUBLE(100), BCON_DOUBLE(1),
                       BCON_DOUBLE(18446744073709551616.0), BCON_DOUBLE(9223372036854775808.0),
                       BCON_DOUBLE(-9223372036854775809.0), BCON_DOUBLE(1.5e-7),
                       BCON_DOUBLE(0.1), "]");
       }},
      {"negative zero: integer field 0, body keeps its sign",
       R"({"body":{"z":-0,"s":"-0"},"header":{"additional_properties":{"sequence_id":-0,"delete":7}}})",
       [](DataPoint& d) {
         d.Body = BODY("{", "s", BCON_UTF8("-0"), "z", BCON_DOUBLE(-0.0), "}");
         d.Header.AdditionalProperties.Delete = 7;
       }},
      {"invalid UTF-8 inside strings",
       "{\"header\":{\"user_id\":\"a\xFF" "b\xE2\x82\"},\"body\":{\"k\xC0\":\"\xED\xA0\x80\"}}",
       [](DataPoint& d) {
         // Each invalid byte becomes one U+FFFD. The cut sequence E2 82 gives two of them, and the
         // encoded surrogate ED A0 80 gives three. The literals are split because a hex escape
         // would otherwise take the following "b" as another digit.
         d.Header.UserID = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD";
         d.Body = BODY("{", "k\xEF\xBF\xBD", BCON_UTF8("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"), "}");
       }},
      {"unpaired surrogate escapes",
       R"({"body":["\ud800","\udc00x","\ud83d\ude00","\ud800\u0041","\ud800\ud800\udc00"]})",
       [](DataPoint& d) {
         d.Body = BODY("[", BCON_UTF8("\xEF\xBF\xBD"), BCON_UTF8("\xEF\xBF\xBDx"),
                       BCON_UTF8("\xF0\x9F\x98\x80"), BCON_UTF8("\xEF\xBF\xBD" "A"),
                       BCON_UTF8("\xEF\xBF\xBD\xF0\x90\x80\x80"), "]");
       }},
      {"upper-case id", R"({"id":"5AE8A6C1E1382339A87A8A3F"})",
       [](DataPoint& d) { d.ID = IdFromHex(kHexId); }},
      {"empty id", R"({"id":""})", none},
      {"null id clears", R"({"id":"5ae8a6c1e1382339a87a8a3f","id":null})", none},
      {"$oid", R"({"id":{"$oid":"5ae8a6c1e1382339a87a8a3f","other":1}})",
       [](DataPoint& d) { d.ID = IdFromHex(kHexId); }},
      {"$oidFunc", R"({"id":{"$oidFunc":{"Id":"5ae8a6c1e1382339a87a8a3f"}}})",
       [](DataPoint& d) { d.ID = IdFromHex(kHexId); }},
      {"$oid wins over $oidFunc",
       R"({"id":{"$oidFunc":{"id":"000000000000000000000000"},"$OID":"5ae8a6c1e1382339a87a8a3f"}})",
       [](DataPoint& d) { d.ID = IdFromHex(kHexId); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataPoint want;
    c.want(want);
    // Records are compared through their JSON text. Body keys are sorted there, so the order in
    // which want lists them does not matter, while the sign of a negative zero remains visible.
    EXPECT_EQ(ToJson(MustBind(c.body)), ToJson(want));
  }
}

TEST(BindDataPoint, CreationTimeKeepsOffsetAndPrecision) {
  struct Case {
    const char* given;
    const char* shown;
  };
  // Digits after the ninth are dropped, trailing zeros of the fraction vanish, and both +00:00 and
  // -00:00 come back as Z. The year is checked in the given zone: midnight of 0000-01-01 at +01:00
  // is accepted although it falls in the year before in UTC.
  const Case cases[] = {
      {"2018-05-01T10:00:00.123456789+02:00", "2018-05-01T10:00:00.123456789+02:00"},
      {"2018-05-01T10:00:00Z", "2018-05-01T10:00:00Z"},
      {"2018-05-01T10:00:00.1234567891999Z", "2018-05-01T10:00:00.123456789Z"},
      {"2018-05-01T10:00:00.500+00:00", "2018-05-01T10:00:00.5Z"},
      {"2018-05-01T10:00:00-00:00", "2018-05-01T10:00:00Z"},
      {"2020-02-29T23:59:59-23:59", "2020-02-29T23:59:59-23:59"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    const DataPoint dp =
        MustBind(std::string(R"({"header":{"creation_date_time":")") + c.given + "\"}}");
    const std::string text = ToJson(dp);
    EXPECT_NE(text.find(std::string("\"creation_date_time\":\"") + c.shown + "\""),
              std::string::npos)
        << c.given << " -> " << text;
  }
  // The instant itself, not only its text.
  const Instant t =
      MustBind(R"({"header":{"creation_date_time":"2018-05-01T10:00:00.123456789+02:00"}})")
          .Header.CreationDateTime;
  // The seconds are in UTC, with the two hours already taken off: 10:00 at +02:00 is stored as
  // 08:00. The offset is kept beside them so the original text can be rebuilt.
  EXPECT_EQ(t.unix_seconds, 1525161600);
  EXPECT_EQ(t.nanos, 123456789);
  EXPECT_EQ(t.offset_seconds, 7200);
}

// Nested(3) gives {"body":[[]]}. The argument must be at least 1, because levels - 1 becomes an
// unsigned count and a negative value would turn into a huge one.
std::string Nested(int levels) {
  // The top-level object is the first level.
  return R"({"body":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(BindDataPoint, Fails) {
  // Members the record does not know must be well formed as well, as {"a":tru} shows, and "null"
  // must match in case. Integer fields go by how the number is written, not by its value: 1e2 and
  // 1.0 are refused although they are whole, and -0.0 is refused where -0 binds.
  const std::string cases[] = {
      "",
      " \n\t",
      "[]",
      "[",
      R"("x")",
      "12",
      "true",
      "nul",
      "nulL",
      "{",
      R"({"header":{"user_id":"a"})",
      R"({"body":"abc)",
      R"({"body":"abc\)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":tru})",
      R"({"a":"x"]})",
      "{\"a\":1\xFF}",
      "\xEF\xBB\xBF{}",
      Nested(101),
      // Kinds.
      R"({"header":[]})",
      R"({"header":"x"})",
      R"({"header":{"user_id":5}})",
      R"({"header":{"user_id":true}})",
      R"({"header":{"user_id":{}}})",
      R"({"header":{"schema_id":{"version":1}}})",
      R"({"header":{"acquisition_provenance":["a"]}})",
      // Integers: no fraction, no exponent, 64 bits.
      R"({"header":{"additional_properties":{"sequence_id":1.5}}})",
      R"({"header":{"additional_properties":{"sequence_id":"5"}}})",
      R"({"header":{"additional_properties":{"sequence_id":1e2}}})",
      R"({"header":{"additional_properties":{"sequence_id":1E2}}})",
      R"({"header":{"additional_properties":{"sequence_id":1.0}}})",
      R"({"header":{"additional_properties":{"sequence_id":-0.0}}})",
      R"({"header":{"additional_properties":{"delete":9223372036854775808}}})",
      R"({"header":{"additional_properties":{"delete":-9223372036854775809}}})",
      R"({"header":{"additional_properties":{"delete":18446744073709551616}}})",
      R"({"header":{"schema_id":{"version":{"major":true}}}})",
      R"({"header":{"schema_id":{"version":{"minor":[1]}}}})",
      // A failure anywhere fails the whole binding.
      R"({"header":{"user_id":"ok"},"header":{"user_id":1}})",
  };
  for (const std::string& body : cases) {
    Result<DataPoint> r = BindDataPoint(body);
    EXPECT_FALSE(r.has_value()) << "bound: " << body;
    // error() may be read when no value is present, so the message check is skipped if the input
    // was bound after all.
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << body;
    }
  }
}

TEST(BindDataPoint, RejectsBadCreationTimes) {
  // The first three are values of the wrong kind. The others break either the shape, which needs a
  // capital T and Z, fixed digit counts and a colon in the offset, or a range. 1900 is no leap
  // year, being divisible by 100 but not by 400, and a second of 60 is refused. The empty string
  // fails too, although an empty id is accepted.
  const char* cases[] = {
      "5",
      "true",
      "{}",
      R"("")",
      R"("2018-05-01 10:00:00Z")",
      R"("2018-05-01t10:00:00Z")",
      R"("2018-05-01T10:00:00z")",
      R"("2018-05-01T10:00:00")",
      R"("2018-05-01T10:00:00.Z")",
      R"("2018-05-01T10:00:00,5Z")",
      R"("2018-02-30T00:00:00Z")",
      R"("2019-02-29T00:00:00Z")",
      R"("1900-02-29T00:00:00Z")",
      R"("2018-04-31T00:00:00Z")",
      R"("2018-13-01T00:00:00Z")",
      R"("2018-00-01T00:00:00Z")",
      R"("2018-05-00T00:00:00Z")",
      R"("2018-05-01T24:00:00Z")",
      R"("2018-05-01T10:60:00Z")",
      R"("2018-05-01T10:00:60Z")",
      R"("2018-05-01T10:00:00+24:00")",
      R"("2018-05-01T10:00:00+02:60")",
      R"("2018-05-01T10:00:00+0200")",
      R"("2018-05-01T10:00:00+02")",
      R"("18-05-01T10:00:00Z")",
      R"("2018-5-01T10:00:00Z")",
      R"("2018-05-01T10:00:00Z ")",
      R"("+2018-05-01T10:00:00Z")",
  };
  for (const char* value : cases) {
    // The cases carry their own quotes, which lets numbers, booleans and objects be put in the
    // same place as strings.
    const std::string body = std::string(R"({"header":{"creation_date_time":)") + value + "}}";
    EXPECT_FALSE(BindDataPoint(body).has_value()) << "bound: " << body;
  }
}

TEST(BindDataPoint, InvalidObjectIdTexts) {
  struct Case {
    const char* id;
    const char* error;
  };
  // "$oid" decides as soon as it is present: an empty one fails even beside a usable "$oidFunc".
  // When a value was found but is bad, that value alone is quoted, so {"$oidFunc":{"Id":7}}
  // reports 7. When "$oidFunc" is no object, or has no "Id", the whole wrapper is quoted. Numbers
  // keep their spelling, 1.50 and not 1.5.
  const Case cases[] = {
      {R"("5ae8a6c1e1382339a87a8a3")", R"(invalid ObjectId in JSON: "5ae8a6c1e1382339a87a8a3")"},
      {R"("5ae8a6c1e1382339a87a8a3f0")",
       R"(invalid ObjectId in JSON: "5ae8a6c1e1382339a87a8a3f0")"},
      {"5", "invalid ObjectId in JSON: 5"},
      {"true", "invalid ObjectId in JSON: true"},
      {"[]", "invalid ObjectId in JSON: []"},
      {R"("zz0123456789abcdef012345")",
       R"(invalid ObjectId in JSON: "zz0123456789abcdef012345" (invalid byte: U+007A 'z'))"},
      {R"("5ae8a6c1e1382339a87a8a3g")",
       R"(invalid ObjectId in JSON: "5ae8a6c1e1382339a87a8a3g" (invalid byte: U+0067 'g'))"},
      // A wrapper holding neither form is quoted whole, as it came but for
      // the blanks between its tokens.
      {"{}", "invalid ObjectId in JSON: {}"},
      {"{ \"x\" : 1 }", R"(invalid ObjectId in JSON: {"x":1})"},
      {R"({"x":{"y":[1.50, "a b"]}})", R"(invalid ObjectId in JSON: {"x":{"y":[1.50,"a b"]}})"},
      {R"({"other":"5ae8a6c1e1382339a87a8a3f"})",
       R"(invalid ObjectId in JSON: {"other":"5ae8a6c1e1382339a87a8a3f"})"},
      {R"({"$oidFunc":null})", R"(invalid ObjectId in JSON: {"$oidFunc":null})"},
      {R"({"$oidFunc":{}})", R"(invalid ObjectId in JSON: {"$oidFunc":{}})"},
      // The value that failed is quoted as written, escapes and all.
      {R"("5ae8")", R"(invalid ObjectId in JSON: "5ae8")"},
      {"1E2", "invalid ObjectId in JSON: 1E2"},
      {R"({"$oid":1.50})", "invalid ObjectId in JSON: 1.50"},
      {R"({"$oid":5})", "invalid ObjectId in JSON: 5"},
      {R"({"$oid":"abc"})", R"(invalid ObjectId in JSON: "abc")"},
      {R"({"$oidFunc":{"Id":7}})", "invalid ObjectId in JSON: 7"},
      {R"({"$oidFunc":5})", R"(invalid ObjectId in JSON: {"$oidFunc":5})"},
      // Only the bare value may be empty or null; a wrapper must hold digits.
      {R"({"$oid":""})", R"(invalid ObjectId in JSON: "")"},
      {R"({"$oid":null})", "invalid ObjectId in JSON: null"},
      {R"({"$oidFunc":{"Id":""}})", R"(invalid ObjectId in JSON: "")"},
      {R"({"$oidFunc":{"Id":null}})", "invalid ObjectId in JSON: null"},
      {R"({"$oid":"","$oidFunc":{"Id":"5ae8a6c1e1382339a87a8a3f"}})",
       R"(invalid ObjectId in JSON: "")"},
  };
  for (const Case& c : cases) {
    Result<DataPoint> r = BindDataPoint(std::string(R"({"id":)") + c.id + "}");
    ASSERT_FALSE(r.has_value()) << c.id;
    // Equality, not a search, is used here: the complete message is fixed, including the suffix
    // that names a byte which is not a hex digit.
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(BindDataPoint, NestingLimit) {
  // The outer object counts as level 1, so 100 levels are that object and 99 arrays.
  EXPECT_TRUE(BindDataPoint(Nested(100)).has_value());
  EXPECT_FALSE(BindDataPoint(Nested(101)).has_value());
  // Objects count as levels too, also under keys the record does not have.
  std::string objects;
  // This builds 100 objects inside one another around the number 1, which adds no level. Wrapping
  // them once more below gives 101 and crosses the limit.
  for (int i = 0; i < 100; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100, '}');
  EXPECT_TRUE(BindDataPoint(objects).has_value());
  EXPECT_FALSE(BindDataPoint(R"({"x":)" + objects + "}").has_value());
  // Brackets inside strings are text, not levels.
  EXPECT_TRUE(BindDataPoint(R"({"body":")" + std::string(500, '[') + "\"}").has_value());
  // Far too deep, closed or not: refused, not a crash.
  EXPECT_FALSE(BindDataPoint(Nested(10000)).has_value());
  // These texts are unclosed as well as too deep, so they fail on either ground. What matters is
  // that a reader which recurses per level does not exhaust the stack before it refuses them.
  EXPECT_FALSE(BindDataPoint(std::string(10000, '{')).has_value());
  EXPECT_FALSE(BindDataPoint(R"({"body":)" + std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace pm::records
