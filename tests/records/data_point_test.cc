#include "records/data_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codec/hex.h"

namespace pm::records {
namespace {

// ---------------------------------------------------------------------------
// Helpers.

std::string ToJson(const DataPoint& dp) {
  json::JsonWriter w;
  WriteJson(w, dp);
  EXPECT_FALSE(w.failed()) << w.error();
  return w.Take();
}

std::string ToJson(const IdDataPoint& dp) {
  json::JsonWriter w;
  WriteJson(w, dp);
  EXPECT_FALSE(w.failed()) << w.error();
  return w.Take();
}

DataPoint MustBind(std::string_view body) {
  Result<DataPoint> r = BindDataPoint(body);
  EXPECT_TRUE(r.has_value()) << "body: " << body << "\nerror: " << (r ? "" : r.error().message);
  return r ? *r : DataPoint{};
}

db::Bson MustStore(const DataPoint& dp) {
  Result<db::Bson> doc = ToDocument(dp);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : db::Bson();
}

ObjectId IdFromHex(std::string_view hex) {
  Result<std::string> bytes = codec::HexDecode(hex);
  EXPECT_TRUE(bytes && bytes->size() == 12);
  ObjectId id;
  for (size_t i = 0; i < 12 && bytes; ++i) id.bytes[i] = static_cast<uint8_t>((*bytes)[i]);
  return id;
}

// The element at a dotted path, or nothing when it is missing.
std::optional<bson_iter_t> Find(const bson_t* doc, const char* path) {
  bson_iter_t it;
  bson_iter_t found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, path, &found)) return {};
  return found;
}

bson_type_t TypeAt(const bson_t* doc, const char* path) {
  std::optional<bson_iter_t> it = Find(doc, path);
  return it ? bson_iter_type(&*it) : BSON_TYPE_EOD;
}

// The keys of the document at path ("" for the top level), in stored order.
std::vector<std::string> KeysAt(const bson_t* doc, const char* path) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (*path == '\0') {
    if (!bson_iter_init(&it, doc)) return keys;
  } else {
    std::optional<bson_iter_t> at = Find(doc, path);
    if (!at || !(BSON_ITER_HOLDS_DOCUMENT(&*at) || BSON_ITER_HOLDS_ARRAY(&*at)) ||
        !bson_iter_recurse(&*at, &it)) {
      ADD_FAILURE() << "no document at " << path;
      return keys;
    }
  }
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

std::string Utf8At(const bson_t* doc, const char* path) {
  std::optional<bson_iter_t> it = Find(doc, path);
  if (!it || !BSON_ITER_HOLDS_UTF8(&*it)) {
    ADD_FAILURE() << "no string at " << path;
    return {};
  }
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&*it, &len);
  return std::string(s, len);
}

int64_t IntegerAt(const bson_t* doc, const char* path) {
  std::optional<bson_iter_t> it = Find(doc, path);
  if (!it || !BSON_ITER_HOLDS_NUMBER(&*it)) {
    ADD_FAILURE() << "no number at " << path;
    return 0;
  }
  return bson_iter_as_int64(&*it);
}

// Sets TZ for the life of the object and puts the old value back after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

BodyValue Num(double d) { return BodyValue{d}; }
BodyValue Str(std::string s) { return BodyValue{std::move(s)}; }
BodyValue List(BodyValue::Array items) { return BodyValue{std::move(items)}; }
BodyValue Obj(BodyValue::Object members) { return BodyValue{std::move(members)}; }

constexpr char kZeroJson[] =
    R"({"header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z",)"
    R"("schema_id":{"namespace":"","name":"","version":{"major":0,"minor":0}},)"
    R"("acquisition_provenance":{"source_name":"","source_creation_date_time":"","modality":""},)"
    R"("user_id":"","additional_properties":{"sequence_id":0,"delete":0}},"body":null})";

constexpr char kHexId[] = "5ae8a6c1e1382339a87a8a3f";

// ---------------------------------------------------------------------------
// JSON output.

TEST(DataPointJson, ZeroRecord) { EXPECT_EQ(ToJson(DataPoint{}), kZeroJson); }

TEST(DataPointJson, FullRecordInDeclarationOrder) {
  DataPoint dp;
  dp.ID = IdFromHex("5AE8A6C1E1382339A87A8A3F");
  Header& h = dp.Header;
  h.ID = "h-1";
  h.CreationDateTime = Instant{1525161600, 123456789, 7200};
  h.SchemaID = {"omh", "blood-pressure", {1, -2}};
  h.AcquisitionProvenance = {"phone", "not a time <&>", "sensed"};
  h.UserID = "a\"b\\c\n\t\x01";
  h.AdditionalProperties = {9223372036854775807, -1};
  BodyValue::Object body;
  body["b"] = Num(1);
  body["a"] = List({Num(1.5), Str("x"), BodyValue{true}, BodyValue{}, BodyValue{int64_t{-7}}});
  body["B"] = Obj({});
  body["\xC3\xA9"] = Num(1e21);
  body["aa"] = BodyValue{Instant{0, 5000, -19800}};
  dp.Body = Obj(std::move(body));

  EXPECT_EQ(ToJson(dp),
            R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"h-1",)"
            R"("creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
            R"("schema_id":{"namespace":"omh","name":"blood-pressure","version":{"major":1,"minor":-2}},)"
            R"("acquisition_provenance":{"source_name":"phone",)"
            R"("source_creation_date_time":"not a time \u003c\u0026\u003e","modality":"sensed"},)"
            R"("user_id":"a\"b\\c\n\t\u0001",)"
            R"("additional_properties":{"sequence_id":9223372036854775807,"delete":-1}},)"
            R"("body":{"B":{},"a":[1.5,"x",true,null,-7],"aa":"1969-12-31T18:30:00.000005-05:30",)"
            R"("b":1,"é":1e+21}})");
}

TEST(DataPointJson, InstantForms) {
  struct Case {
    Instant at;
    const char* want;
  };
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
  const Case cases[] = {
      {"year 10000 in its own zone",
       [](DataPoint& d) { d.Header.CreationDateTime = Instant{253402299000, 0, 3600}; }},
      {"year -1", [](DataPoint& d) { d.Header.CreationDateTime = Instant{-62167219201, 0, 0}; }},
      {"instant in the body",
       [](DataPoint& d) { d.Body = List({BodyValue{Instant{253402300800, 0, 0}}}); }},
      {"NaN in the body",
       [](DataPoint& d) { d.Body = Obj({{"x", Num(std::numeric_limits<double>::quiet_NaN())}}); }},
      {"infinity in the body",
       [](DataPoint& d) { d.Body = Num(std::numeric_limits<double>::infinity()); }},
  };
  for (const Case& c : cases) {
    DataPoint dp;
    c.set(dp);
    json::JsonWriter w;
    WriteJson(w, dp);
    EXPECT_TRUE(w.failed()) << c.name << ": " << w.text();
  }
}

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
  struct Case {
    const char* name;
    std::string body;
    std::function<void(DataPoint&)> want;  // applied to a zero record
  };
  const auto none = [](DataPoint&) {};
  const Case cases[] = {
      {"empty object", "{}", none},
      {"top-level null", "null", none},
      {"null with blanks and trailing text", " \r\n\tnull garbage", none},
      {"trailing garbage", R"({"header":{}} garbage)", none},
      {"second value not read", "{} {", none},
      {"brackets and quotes inside strings", R"({"body":"}]\"{["} ])",
       [](DataPoint& d) { d.Body = Str("}]\"{["); }},
      {"keys ignoring case", R"({"HEADER":{"User_ID":"u","Schema_ID":{"NAME":"n"}},"Body":true})",
       [](DataPoint& d) {
         d.Header.UserID = "u";
         d.Header.SchemaID.Name = "n";
         d.Body = BodyValue{true};
       }},
      {"long s folds to s", "{\"header\":{\"u\xC5\xBF" "er_id\":\"u\"}}",
       [](DataPoint& d) { d.Header.UserID = "u"; }},
      {"unknown keys ignored",
       R"({"owner":"x","header":{"owner":{"deep":[1,{"a":null}]},"schema_id":{"nope":true}}})",
       none},
      {"later key overwrites", R"({"header":{"user_id":"a","user_id":"b"}})",
       [](DataPoint& d) { d.Header.UserID = "b"; }},
      {"nested record given twice is merged",
       R"({"header":{"user_id":"a","schema_id":{"name":"n"}},"header":{"id":"x","schema_id":{"namespace":"s"}}})",
       [](DataPoint& d) {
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
         d.Header.UserID = "a";
         d.Header.CreationDateTime = Instant{1525168800, 0, 0};
       }},
      {"body null after a body", R"({"body":[1],"body":null})", none},
      {"second body object replaces the first", R"({"body":{"x":1},"body":{"y":2}})",
       [](DataPoint& d) { d.Body = Obj({{"y", Num(2)}}); }},
      {"integers",
       R"({"header":{"additional_properties":{"sequence_id":5,"delete":3000000000},)"
       R"("schema_id":{"version":{"major":-0,"minor":-9223372036854775808}}}})",
       [](DataPoint& d) {
         d.Header.AdditionalProperties = {5, 3000000000};
         d.Header.SchemaID.Version = {0, std::numeric_limits<int64_t>::min()};
       }},
      {"body numbers are doubles",
       R"({"body":[-0,0,1e2,1.0,18446744073709551616,9223372036854775808,-9223372036854775809,1.5e-7,0.1]})",
       [](DataPoint& d) {
         d.Body = List({Num(-0.0), Num(0), Num(100), Num(1), Num(18446744073709551616.0),
                        Num(9223372036854775808.0), Num(-9223372036854775809.0), Num(1.5e-7),
                        Num(0.1)});
       }},
      {"negative zero: integer field 0, body keeps its sign",
       R"({"body":{"z":-0,"s":"-0"},"header":{"additional_properties":{"sequence_id":-0,"delete":7}}})",
       [](DataPoint& d) {
         d.Body = Obj({{"z", Num(-0.0)}, {"s", Str("-0")}});
         d.Header.AdditionalProperties.Delete = 7;
       }},
      {"invalid UTF-8 inside strings",
       "{\"header\":{\"user_id\":\"a\xFF" "b\xE2\x82\"},\"body\":{\"k\xC0\":\"\xED\xA0\x80\"}}",
       [](DataPoint& d) {
         d.Header.UserID = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD";
         d.Body = Obj({{"k\xEF\xBF\xBD", Str("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")}});
       }},
      {"unpaired surrogate escapes",
       R"({"body":["\ud800","\udc00x","\ud83d\ude00","\ud800\u0041","\ud800\ud800\udc00"]})",
       [](DataPoint& d) {
         d.Body = List({Str("\xEF\xBF\xBD"), Str("\xEF\xBF\xBDx"), Str("\xF0\x9F\x98\x80"),
                        Str("\xEF\xBF\xBD" "A"), Str("\xEF\xBF\xBD\xF0\x90\x80\x80")});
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
      {"$oid empty string gives no id",
       R"({"id":{"$oid":"","$oidFunc":{"Id":"5ae8a6c1e1382339a87a8a3f"}}})", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataPoint want;
    c.want(want);
    EXPECT_EQ(ToJson(MustBind(c.body)), ToJson(want));
  }
}

TEST(BindDataPoint, CreationTimeKeepsOffsetAndPrecision) {
  struct Case {
    const char* given;
    const char* shown;
  };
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
  EXPECT_EQ(t.unix_seconds, 1525161600);
  EXPECT_EQ(t.nanos, 123456789);
  EXPECT_EQ(t.offset_seconds, 7200);
}

std::string Nested(int levels) {
  // The top-level object is the first level.
  return R"({"body":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(BindDataPoint, Fails) {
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
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << body;
    }
  }
}

TEST(BindDataPoint, RejectsBadCreationTimes) {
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
    const std::string body = std::string(R"({"header":{"creation_date_time":)") + value + "}}";
    EXPECT_FALSE(BindDataPoint(body).has_value()) << "bound: " << body;
  }
}

TEST(BindDataPoint, InvalidObjectIdTexts) {
  struct Case {
    const char* id;
    const char* error;
  };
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
      {"{}", "invalid ObjectId in JSON: "},
      {R"({"other":"5ae8a6c1e1382339a87a8a3f"})", "invalid ObjectId in JSON: "},
      {R"({"$oid":5})", "invalid ObjectId in JSON: 5"},
      {R"({"$oid":"abc"})", R"(invalid ObjectId in JSON: "abc")"},
      {R"({"$oidFunc":{"Id":7}})", "invalid ObjectId in JSON: 7"},
      {R"({"$oidFunc":{}})", "invalid ObjectId in JSON: "},
      {R"({"$oidFunc":5})", R"(invalid ObjectId in JSON: {"$oidFunc":5})"},
  };
  for (const Case& c : cases) {
    Result<DataPoint> r = BindDataPoint(std::string(R"({"id":)") + c.id + "}");
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(BindDataPoint, NestingLimit) {
  EXPECT_TRUE(BindDataPoint(Nested(100)).has_value());
  EXPECT_FALSE(BindDataPoint(Nested(101)).has_value());
  // Objects count as levels too, also under keys the record does not have.
  std::string objects;
  for (int i = 0; i < 100; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100, '}');
  EXPECT_TRUE(BindDataPoint(objects).has_value());
  EXPECT_FALSE(BindDataPoint(R"({"x":)" + objects + "}").has_value());
  // Brackets inside strings are text, not levels.
  EXPECT_TRUE(BindDataPoint(R"({"body":")" + std::string(500, '[') + "\"}").has_value());
  // Far too deep, closed or not: refused, not a crash.
  EXPECT_FALSE(BindDataPoint(Nested(10000)).has_value());
  EXPECT_FALSE(BindDataPoint(std::string(10000, '{')).has_value());
  EXPECT_FALSE(BindDataPoint(R"({"body":)" + std::string(100000, '[')).has_value());
}

// ---------------------------------------------------------------------------
// Document form.

TEST(DataPointDocument, ZeroRecordAsCreated) {
  DataPoint dp = MustBind("{}");
  dp.Header.UserID = "test_id";
  dp.ID = NewObjectId();
  const db::Bson doc = MustStore(dp);
  const bson_t* d = doc.get();

  EXPECT_EQ(KeysAt(d, ""), (std::vector<std::string>{"_id", "header", "body"}));
  EXPECT_EQ(KeysAt(d, "header"),
            (std::vector<std::string>{"creation_date_time", "schema_id", "acquisition_provenance",
                                      "user_id", "additional_properties"}));
  std::optional<bson_iter_t> id = Find(d, "_id");
  ASSERT_TRUE(id && BSON_ITER_HOLDS_OID(&*id));
  EXPECT_EQ(std::memcmp(bson_iter_oid(&*id)->bytes, dp.ID->bytes.data(), 12), 0);

  std::optional<bson_iter_t> created = Find(d, "header.creation_date_time");
  ASSERT_TRUE(created && BSON_ITER_HOLDS_DATE_TIME(&*created));
  EXPECT_EQ(bson_iter_date_time(&*created), -62135596800000);

  EXPECT_EQ(KeysAt(d, "header.schema_id"),
            (std::vector<std::string>{"namespace", "name", "version"}));
  EXPECT_EQ(Utf8At(d, "header.schema_id.namespace"), "");
  EXPECT_EQ(Utf8At(d, "header.schema_id.name"), "");
  EXPECT_EQ(TypeAt(d, "header.schema_id.version.major"), BSON_TYPE_INT32);
  EXPECT_EQ(TypeAt(d, "header.schema_id.version.minor"), BSON_TYPE_INT32);
  EXPECT_EQ(IntegerAt(d, "header.schema_id.version.major"), 0);
  EXPECT_EQ(KeysAt(d, "header.acquisition_provenance"),
            (std::vector<std::string>{"source_name", "source_creation_date_time", "modality"}));
  EXPECT_EQ(Utf8At(d, "header.user_id"), "test_id");
  EXPECT_EQ(TypeAt(d, "header.additional_properties"), BSON_TYPE_DOCUMENT);
  EXPECT_TRUE(KeysAt(d, "header.additional_properties").empty());
  EXPECT_EQ(TypeAt(d, "body"), BSON_TYPE_NULL);

  // Read back and written as JSON.
  EXPECT_EQ(ToJson(DataPointFromDocument(d)),
            R"({"id":")" + dp.ID->Hex() +
                R"(","header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z",)"
                R"("schema_id":{"namespace":"","name":"","version":{"major":0,"minor":0}},)"
                R"("acquisition_provenance":{"source_name":"","source_creation_date_time":"","modality":""},)"
                R"("user_id":"test_id","additional_properties":{"sequence_id":0,"delete":0}},"body":null})");
}

TEST(DataPointDocument, IntegersAsInt32OrInt64) {
  struct Case {
    int64_t value;
    bson_type_t type;
  };
  const Case cases[] = {
      {5, BSON_TYPE_INT32},
      {-1, BSON_TYPE_INT32},
      {2147483647, BSON_TYPE_INT32},
      {-2147483648LL, BSON_TYPE_INT32},
      {2147483648LL, BSON_TYPE_INT64},
      {-2147483649LL, BSON_TYPE_INT64},
      {3000000000LL, BSON_TYPE_INT64},
      {std::numeric_limits<int64_t>::min(), BSON_TYPE_INT64},
  };
  const char* paths[] = {"header.additional_properties.sequence_id",
                         "header.additional_properties.delete", "header.schema_id.version.major",
                         "header.schema_id.version.minor"};
  for (const Case& c : cases) {
    DataPoint dp;
    dp.Header.AdditionalProperties = {c.value, c.value};
    dp.Header.SchemaID.Version = {c.value, c.value};
    const db::Bson doc = MustStore(dp);
    for (const char* path : paths) {
      EXPECT_EQ(TypeAt(doc.get(), path), c.type) << path << " = " << c.value;
      EXPECT_EQ(IntegerAt(doc.get(), path), c.value) << path;
    }
    const DataPoint back = DataPointFromDocument(doc.get());
    EXPECT_EQ(back.Header.AdditionalProperties.SequenceID, c.value);
    EXPECT_EQ(back.Header.AdditionalProperties.Delete, c.value);
    EXPECT_EQ(back.Header.SchemaID.Version.Major, c.value);
    EXPECT_EQ(back.Header.SchemaID.Version.Minor, c.value);
  }
}

TEST(DataPointDocument, BoundValuesStored) {
  const DataPoint dp = MustBind(
      R"({"header":{"id":"h-1","creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
      R"("additional_properties":{"sequence_id":5}},)"
      R"("body":{"b":1,"a":[1.5,"x",true,null,{}],"c":"s"}})");
  const db::Bson doc = MustStore(dp);
  const bson_t* d = doc.get();
  EXPECT_EQ(KeysAt(d, ""), (std::vector<std::string>{"header", "body"}));  // no ObjectId
  EXPECT_EQ(KeysAt(d, "header").front(), "id");
  EXPECT_EQ(Utf8At(d, "header.id"), "h-1");
  std::optional<bson_iter_t> created = Find(d, "header.creation_date_time");
  ASSERT_TRUE(created && BSON_ITER_HOLDS_DATE_TIME(&*created));
  EXPECT_EQ(bson_iter_date_time(&*created), 1525161600123);
  EXPECT_EQ(KeysAt(d, "header.additional_properties"),
            (std::vector<std::string>{"sequence_id"}));
  EXPECT_EQ(TypeAt(d, "header.additional_properties.sequence_id"), BSON_TYPE_INT32);

  EXPECT_EQ(TypeAt(d, "body"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeAt(d, "body.a"), BSON_TYPE_ARRAY);
  EXPECT_EQ(KeysAt(d, "body.a"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(TypeAt(d, "body.a.0"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(TypeAt(d, "body.a.1"), BSON_TYPE_UTF8);
  EXPECT_EQ(TypeAt(d, "body.a.2"), BSON_TYPE_BOOL);
  EXPECT_EQ(TypeAt(d, "body.a.3"), BSON_TYPE_NULL);
  EXPECT_EQ(TypeAt(d, "body.a.4"), BSON_TYPE_DOCUMENT);
  EXPECT_EQ(TypeAt(d, "body.b"), BSON_TYPE_DOUBLE);  // a JSON 1 is a double
  EXPECT_EQ(Utf8At(d, "body.c"), "s");
}

TEST(DataPointDocument, CreationTimeIsFloorOfMilliseconds) {
  struct Case {
    const char* given;
    int64_t millis;
  };
  const Case cases[] = {
      {"2018-05-01T10:00:00.123999999+02:00", 1525161600123},
      {"1969-12-31T23:59:59.9995Z", -1},
      {"1970-01-01T00:00:00.0009Z", 0},
      {"0001-01-01T00:00:00Z", -62135596800000},
      {"0000-12-31T23:59:59.999Z", -62135596800001},
  };
  for (const Case& c : cases) {
    const db::Bson doc =
        MustStore(MustBind(std::string(R"({"header":{"creation_date_time":")") + c.given + "\"}}"));
    std::optional<bson_iter_t> it = Find(doc.get(), "header.creation_date_time");
    ASSERT_TRUE(it && BSON_ITER_HOLDS_DATE_TIME(&*it)) << c.given;
    EXPECT_EQ(bson_iter_date_time(&*it), c.millis) << c.given;
  }
}

TEST(DataPointDocument, BodyScalarsAndNullByteKeys) {
  EXPECT_EQ(TypeAt(MustStore(MustBind(R"({"body":"text"})")).get(), "body"), BSON_TYPE_UTF8);
  EXPECT_EQ(TypeAt(MustStore(MustBind(R"({"body":false})")).get(), "body"), BSON_TYPE_BOOL);
  EXPECT_EQ(TypeAt(MustStore(MustBind(R"({"body":[]})")).get(), "body"), BSON_TYPE_ARRAY);
  // A NUL inside a string is stored whole.
  EXPECT_EQ(Utf8At(MustStore(MustBind(R"({"body":{"k":"a\u0000b"}})")).get(), "body.k"),
            std::string("a\0b", 3));
  // BSON keys cannot hold a NUL byte.
  EXPECT_FALSE(ToDocument(MustBind(R"({"body":{"a\u0000b":1}})")).has_value());
  EXPECT_FALSE(ToDocument(MustBind(R"({"body":[1,{"x":{"\u0000":true}}]})")).has_value());
}

TEST(DataPointDocument, ReadBackInLocalZone) {
  DataPoint dp = MustBind(
      R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"h-1",)"
      R"("creation_date_time":"2018-05-01T10:00:00.123456789+02:00",)"
      R"("schema_id":{"namespace":"omh","name":"bp","version":{"major":1,"minor":3000000000}},)"
      R"("acquisition_provenance":{"source_name":"s","source_creation_date_time":"t","modality":"m"},)"
      R"("user_id":"test_id","additional_properties":{"sequence_id":5,"delete":1}},)"
      R"("body":{"b":1,"a":[1.5,"x"]}})");
  const db::Bson doc = MustStore(dp);
  const std::string rest =
      R"(,"schema_id":{"namespace":"omh","name":"bp","version":{"major":1,"minor":3000000000}},)"
      R"("acquisition_provenance":{"source_name":"s","source_creation_date_time":"t","modality":"m"},)"
      R"("user_id":"test_id","additional_properties":{"sequence_id":5,"delete":1}},)"
      R"("body":{"a":[1.5,"x"],"b":1}})";
  const std::string head = R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"h-1",)";

  // Straight after binding: the client's offset and precision.
  EXPECT_EQ(ToJson(dp),
            head + R"("creation_date_time":"2018-05-01T10:00:00.123456789+02:00")" + rest);
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(ToJson(DataPointFromDocument(doc.get())),
              head + R"("creation_date_time":"2018-05-01T08:00:00.123Z")" + rest);
  }
  {
    ScopedTimeZone tz("Europe/Oslo");
    EXPECT_EQ(ToJson(DataPointFromDocument(doc.get())),
              head + R"("creation_date_time":"2018-05-01T10:00:00.123+02:00")" + rest);
  }
}

std::string CreationShown(int64_t millis) {
  db::Bson doc;
  bson_t header;
  bson_append_document_begin(doc.get(), "header", -1, &header);
  bson_append_date_time(&header, "creation_date_time", -1, millis);
  bson_append_document_end(doc.get(), &header);
  json::JsonWriter w;
  WriteJson(w, DataPointFromDocument(doc.get()));
  if (w.failed()) return "failed";
  const std::string text = w.Take();
  const std::string key = R"("creation_date_time":")";
  const size_t at = text.find(key);
  if (at == std::string::npos) return text;
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

TEST(DataPointDocument, StoredDatetimesInTheHostZone) {
  {
    ScopedTimeZone tz("Europe/Oslo");
    // The offset in force at that instant, not today's.
    EXPECT_EQ(CreationShown(1516017600000), "2018-01-15T13:00:00+01:00");
    EXPECT_EQ(CreationShown(1525161600123), "2018-05-01T10:00:00.123+02:00");
    // The zero instant stays the zero instant whatever the zone.
    EXPECT_EQ(CreationShown(-62135596800000), "0001-01-01T00:00:00Z");
  }
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(CreationShown(-62135596800001), "0000-12-31T23:59:59.999Z");
    EXPECT_EQ(CreationShown(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(CreationShown(253402300800000), "failed");  // year 10000
  }
}

TEST(DataPointDocument, ReadsWhatOtherProgramsWrote) {
  ScopedTimeZone tz("UTC");
  db::Bson doc;
  bson_t* d = doc.get();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, kHexId);
  BSON_APPEND_UTF8(d, "owner", "ignored");
  BSON_APPEND_OID(d, "_id", &oid);
  bson_t header, schema, version, extra, body, list, sub;
  BSON_APPEND_DOCUMENT_BEGIN(d, "header", &header);
  BSON_APPEND_INT32(&header, "id", 5);                   // wrong type: left empty
  BSON_APPEND_UTF8(&header, "creation_date_time", "x");  // wrong type: zero instant
  BSON_APPEND_DOCUMENT_BEGIN(&header, "schema_id", &schema);
  BSON_APPEND_UTF8(&schema, "Name", "case matters");
  BSON_APPEND_UTF8(&schema, "name", "n");
  BSON_APPEND_DOCUMENT_BEGIN(&schema, "version", &version);
  BSON_APPEND_DOUBLE(&version, "major", -7.9);  // truncated
  BSON_APPEND_INT64(&version, "minor", 3000000000);
  bson_append_document_end(&schema, &version);
  bson_append_document_end(&header, &schema);
  BSON_APPEND_UTF8(&header, "acquisition_provenance", "not a document");
  BSON_APPEND_UTF8(&header, "user_id", "u1");
  BSON_APPEND_UTF8(&header, "user_id", "u2");  // the later one wins
  BSON_APPEND_DOCUMENT_BEGIN(&header, "additional_properties", &extra);
  BSON_APPEND_INT64(&extra, "sequence_id", 8);
  BSON_APPEND_DOUBLE(&extra, "delete", 1e300);  // beyond int64: ignored
  bson_append_document_end(&header, &extra);
  bson_append_document_end(d, &header);
  BSON_APPEND_DOCUMENT_BEGIN(d, "body", &body);
  BSON_APPEND_INT32(&body, "i32", -5);
  BSON_APPEND_INT64(&body, "i64", 9007199254740993);
  BSON_APPEND_DOUBLE(&body, "dbl", 2.5);
  BSON_APPEND_OID(&body, "oid", &oid);
  BSON_APPEND_DATE_TIME(&body, "when", 1525161600123);
  const uint8_t bytes[] = {0xff, 0x00, 0x10};
  BSON_APPEND_BINARY(&body, "bin", BSON_SUBTYPE_BINARY, bytes, 3);
  BSON_APPEND_REGEX(&body, "re", "^a", "i");
  BSON_APPEND_TIMESTAMP(&body, "ts", 10, 2);
  BSON_APPEND_MINKEY(&body, "min");
  BSON_APPEND_ARRAY_BEGIN(&body, "list", &list);
  BSON_APPEND_BOOL(&list, "0", true);
  BSON_APPEND_NULL(&list, "1");
  BSON_APPEND_DOCUMENT_BEGIN(&list, "2", &sub);
  BSON_APPEND_UTF8(&sub, "z", "last");
  BSON_APPEND_UTF8(&sub, "a", "first");
  bson_append_document_end(&list, &sub);
  bson_append_array_end(&body, &list);
  bson_append_document_end(d, &body);

  EXPECT_EQ(ToJson(DataPointFromDocument(d)),
            R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"","creation_date_time":"0001-01-01T00:00:00Z",)"
            R"("schema_id":{"namespace":"","name":"n","version":{"major":-7,"minor":3000000000}},)"
            R"("acquisition_provenance":{"source_name":"","source_creation_date_time":"","modality":""},)"
            R"("user_id":"u2","additional_properties":{"sequence_id":8,"delete":0}},)"
            R"("body":{"bin":"/wAQ","dbl":2.5,"i32":-5,"i64":9007199254740993,)"
            R"("list":[true,null,{"a":"first","z":"last"}],"min":null,"oid":"5ae8a6c1e1382339a87a8a3f",)"
            R"("re":{"options":"i","pattern":"^a"},"ts":{"i":2,"t":10},"when":"2018-05-01T08:00:00.123Z"}})");

  // Missing keys leave zero values; a document that is no record reads as one.
  db::Bson empty;
  EXPECT_EQ(ToJson(DataPointFromDocument(empty.get())), kZeroJson);
}

TEST(DataPointDocument, ScalarBodiesReadBack) {
  struct Case {
    void (*append)(bson_t*);
    const char* shown;
  };
  const Case cases[] = {
      {[](bson_t* d) { BSON_APPEND_NULL(d, "body"); }, "null"},
      {[](bson_t* d) { BSON_APPEND_DOUBLE(d, "body", -0.0); }, "-0"},
      {[](bson_t* d) { BSON_APPEND_DOUBLE(d, "body", 3); }, "3"},
      {[](bson_t* d) { BSON_APPEND_INT64(d, "body", -9223372036854775807LL - 1); },
       "-9223372036854775808"},
      {[](bson_t* d) { BSON_APPEND_UTF8(d, "body", "a<b"); }, R"("a\u003cb")"},
      {[](bson_t* d) { BSON_APPEND_BOOL(d, "body", false); }, "false"},
      {[](bson_t*) {}, "null"},
  };
  for (const Case& c : cases) {
    db::Bson doc;
    c.append(doc.get());
    const std::string text = ToJson(DataPointFromDocument(doc.get()));
    EXPECT_EQ(text.substr(text.rfind(R"("body":)") + 7), std::string(c.shown) + "}");
  }
}

TEST(IdDataPoint, ReadFromDocument) {
  DataPoint dp = MustBind(
      R"({"header":{"id":"h-9","user_id":"test_id","additional_properties":{"sequence_id":3000000000,"delete":1}},"body":{"x":1}})");
  dp.ID = NewObjectId();
  EXPECT_EQ(ToJson(IdDataPointFromDocument(MustStore(dp).get())),
            R"({"Header":{"id":"h-9","additional_properties":{"sequence_id":3000000000,"delete":1}}})");

  // Both numbers are written also when the document has neither.
  dp.Header.AdditionalProperties = {};
  const db::Bson doc = MustStore(dp);
  ASSERT_TRUE(KeysAt(doc.get(), "header.additional_properties").empty());
  EXPECT_EQ(ToJson(IdDataPointFromDocument(doc.get())),
            R"({"Header":{"id":"h-9","additional_properties":{"sequence_id":0,"delete":0}}})");

  db::Bson bare;
  bson_t header;
  BSON_APPEND_DOCUMENT_BEGIN(bare.get(), "header", &header);
  BSON_APPEND_UTF8(&header, "user_id", "test_id");
  bson_append_document_end(bare.get(), &header);
  EXPECT_EQ(ToJson(IdDataPointFromDocument(bare.get())),
            R"({"Header":{"id":"","additional_properties":{"sequence_id":0,"delete":0}}})");
}

TEST(ObjectIdTest, FreshIdsHaveTheStandardLayout) {
  const int64_t before = std::time(nullptr);
  const ObjectId a = NewObjectId();
  const ObjectId b = NewObjectId();
  const int64_t after = std::time(nullptr);
  EXPECT_NE(a, b);
  const int64_t seconds = int64_t{a.bytes[0]} << 24 | a.bytes[1] << 16 | a.bytes[2] << 8 | a.bytes[3];
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(a.Hex().size(), 24u);
  EXPECT_EQ(a.Hex().find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace pm::records
