// The data point's document form: how records are stored, and how stored
// documents, this service's and other programs', read back.
#include "db/data_point_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../records/data_point_testing.h"

namespace pm::records {
namespace {

using db::DataPointFromDocument;
using db::IdDataPointFromDocument;
using db::NewObjectId;
using db::ToDocument;

db::Bson MustStore(const DataPoint& dp) {
  Result<db::Bson> doc = ToDocument(dp);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : db::Bson();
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

// Body numbers are doubles however they are written, and come out in the
// shortest form that reads back to the same double, both in the echo of a
// bound record and when read back from the stored document.
TEST(DataPointDocument, LargeIntegralBodyNumbers) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const Case cases[] = {
      {"12345678901234567890", "12345678901234567000"},   // an unsigned 64-bit literal
      {"9007199254740993", "9007199254740992"},           // 2^53 + 1
      {"9223372036854775807", "9223372036854776000"},     // int64 max reads as 2^63
      {"9223372036854775808", "9223372036854776000"},     // 2^63
      {"18446744073709551615", "18446744073709552000"},   // 2^64 - 1
      {"18446744073709551616", "18446744073709552000"},   // 2^64, beyond 64 bits
      {"100000000000000000000", "100000000000000000000"}, // 1e20
      {"1000000000000000000000", "1e+21"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"-12345678901234567890", "-12345678901234567000"},
      {"-100000000000000000000", "-100000000000000000000"},
      {"1.2345678901234567e19", "12345678901234567000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string shown = std::string(R"("body":[)") + c.shown + "]}";
    DataPoint dp = MustBind(std::string(R"({"body":[)") + c.given + "]}");
    const std::string echo = ToJson(dp);
    EXPECT_EQ(echo.substr(echo.rfind(R"("body":)")), shown);

    const db::Bson doc = MustStore(dp);
    EXPECT_EQ(TypeAt(doc.get(), "body.0"), BSON_TYPE_DOUBLE);
    const std::string read = ToJson(DataPointFromDocument(doc.get()));
    EXPECT_EQ(read.substr(read.rfind(R"("body":)")), shown);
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
