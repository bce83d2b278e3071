#include "records/body.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "db/data_point_document.h"
#include "records/data_point.h"

namespace pm::records {
namespace {

using db::DataPointFromDocument;
using db::ToDocument;

std::string BodyJson(const DataPoint& dp) {
  json::JsonWriter w;
  dp.Body.WriteJson(w);
  EXPECT_FALSE(w.failed()) << w.error();
  return w.Take();
}

// The body reader accepts exactly the JSON the parser accepts, as the body and
// under a key the record does not have.
TEST(BodyReader, AcceptsWhatTheParserAccepts) {
  const std::string values[] = {
      "1e400", "-1e400", "1e-400", "-1e-400", "1e-320", "0e999999999", "1E+2", "-0", "-0.0e-0",
      "01", "1.", ".5", "-", "1e", "1e+", "+1", "0x10", "1.5e3.2", "--1", "NaN", "Infinity",
      R"("a\u0001")", "\"a\x01\"", "\"a\x7f\"", R"("\u0000")", R"("\x")", R"("\/\b\f\n\r\t")",
      R"("\u00e9\ud83d\ude00")", R"("\uZZZZ")", R"("\u12")", "true", "truex", "nul", "null",
      "[1,]", "[,1]", "[1 2]", "[]", "[[],{}]", "\f1", "{\"a\" 1}", "{\"a\":1,}", "{1:2}",
      "{\"a\":1 \"b\":2}", "{\"a\":[1,{\"b\":null}]}", "{ \"a\" : 1 , \"b\" : [ ] }", "\"abc",
  };
  simdjson::dom::parser parser;
  for (const std::string& value : values) {
    for (const char* key : {"body", "unknown"}) {
      const std::string text = std::string(R"({")") + key + R"(":)" + value + "}";
      simdjson::dom::element root;
      const bool parser_accepts = !parser.parse(text).get(root);
      EXPECT_EQ(BindDataPoint(text).has_value(), parser_accepts) << text;
    }
  }
}

TEST(BodyReader, ConvertsValues) {
  struct Case {
    const char* body;
    const char* shown;
  };
  const Case cases[] = {
      {"-0", "-0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {R"("\u00e9\ud83d\ude00\/\u0000")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\u0000\""},
      // Keys in ascending byte order, the last of equal keys kept, at every level.
      {R"({"b":1,"a":2,"b":3,"a":{"z":1,"y":2,"z":[{"d":1,"c":2}]}})",
       R"({"a":{"y":2,"z":[{"c":2,"d":1}]},"b":3})"},
      {R"({"\u00e9":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {"[[],{},[[1]],null,true,false]", "[[],{},[[1]],null,true,false]"},
  };
  for (const Case& c : cases) {
    Result<DataPoint> dp = BindDataPoint(std::string(R"({"body":)") + c.body + "}");
    ASSERT_TRUE(dp.has_value()) << c.body;
    EXPECT_EQ(BodyJson(*dp), c.shown) << c.body;
    // The stored form reads back to the same text.
    Result<db::Bson> doc = ToDocument(*dp);
    ASSERT_TRUE(doc.has_value()) << c.body;
    EXPECT_EQ(BodyJson(DataPointFromDocument(doc->get())), c.shown) << c.body;
  }
}

// Documents other programs stored may hold keys out of order or twice.
TEST(BodyReader, StoredDocumentsAreWrittenInKeyOrder) {
  bson_t* doc = BCON_NEW("body", "{", "b", BCON_INT32(1), "a", "{", "y", BCON_INT32(1), "x",
                         BCON_INT32(2), "y", BCON_INT32(3), "}", "b", BCON_UTF8("last"), "}");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "body"));
  const Body body = db::BodyFromElement(&it);
  bson_destroy(doc);
  json::JsonWriter w;
  body.WriteJson(w);
  EXPECT_EQ(w.text(), R"({"a":{"x":2,"y":3},"b":"last"})");
}

// BSON keys cannot hold a NUL byte: such a body is refused when it is stored,
// unless a later duplicate key drops the member that holds the key.
TEST(BodyReader, KeysWithNulBytes) {
  struct Case {
    const char* body;
    const char* stored;  // the body read back, or nullptr when refused
  };
  const Case cases[] = {
      {R"({"a\u0000b":1})", nullptr},
      {R"({"\u0000":1,"\u0000":2})", nullptr},
      {R"({"a":[{"\u0000":1}],"b":1})", nullptr},
      {R"({"a":{"\u0000":1},"a":2})", R"({"a":2})"},
      {R"({"a":{"x":{"\u0000":1},"\u0000":[{"\u0000":0}]},"b":0,"a":2})", R"({"a":2,"b":0})"},
      {R"({"a":{"\u0000":1},"a":2,"c":{"\u0000":3}})", nullptr},
  };
  for (const Case& c : cases) {
    Result<DataPoint> dp = BindDataPoint(std::string(R"({"body":)") + c.body + "}");
    ASSERT_TRUE(dp.has_value()) << c.body;
    Result<db::Bson> doc = ToDocument(*dp);
    EXPECT_EQ(doc.has_value(), c.stored != nullptr) << c.body;
    if (doc && c.stored) {
      EXPECT_EQ(BodyJson(DataPointFromDocument(doc->get())), c.stored);
    }
  }
}

// A string body whose document form {"body": "..."} is exactly `size` bytes.
std::string StringBodyOfDocumentSize(size_t size) {
  return R"({"body":")" + std::string(size - 16, 'x') + "\"}";
}

// n small numbers: 2 bytes of text, up to 17 bytes of BSON each.
std::string Ones(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "1" : ",1";
  return out + "]";
}

TEST(BodyReader, RefusesBodiesBeyondTheDocumentLimit) {
  Result<DataPoint> fits = BindDataPoint(StringBodyOfDocumentSize(kMaxDocumentBytes));
  ASSERT_TRUE(fits.has_value());
  EXPECT_TRUE(ToDocument(*fits).has_value());

  Result<DataPoint> over = BindDataPoint(StringBodyOfDocumentSize(kMaxDocumentBytes + 1));
  ASSERT_TRUE(over.has_value());  // it binds: the answer is the store's (500), not 400
  Result<db::Bson> refused = ToDocument(*over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("exceed"), std::string::npos) << refused.error().message;
  json::JsonWriter w;
  over->Body.WriteJson(w);
  EXPECT_TRUE(w.failed());

  // 1.2 million numbers: 2.4 MB of text, about 20 MB as a document.
  const std::string many = Ones(1200000);
  struct Case {
    std::string body;
    bool stored;
  };
  const Case cases[] = {
      {many, false},
      {R"({"a":)" + many + R"(,"b":1})", false},
      // A later duplicate key drops what crossed the limit: what is left fits.
      {R"({"a":)" + many + R"(,"a":1})", true},
      {R"({"x":{"a":[)" + many + R"(]},"x":2})", true},
      {R"([{"a":)" + many + R"(},{"a":1}])", false},  // another object's "a"
      {R"({"a":{"b":)" + many + R"(},"b":1})", false},  // "b" of another level
  };
  for (const Case& c : cases) {
    Result<DataPoint> dp = BindDataPoint(R"({"header":{"id":"big"},"body":)" + c.body + "}");
    ASSERT_TRUE(dp.has_value()) << c.body.substr(0, 40);
    EXPECT_EQ(dp->Header.ID, "big");
    EXPECT_EQ(ToDocument(*dp).has_value(), c.stored) << c.body.substr(0, 40);
  }
  // Malformed after the limit: still refused as malformed.
  EXPECT_FALSE(BindDataPoint(R"({"body":)" + many + ",}").has_value());
  EXPECT_FALSE(BindDataPoint(R"({"body":)" + many.substr(0, many.size() - 1) + "}").has_value());
  // A later "body" replaces one that was too large.
  Result<DataPoint> replaced = BindDataPoint(R"({"body":)" + many + R"(,"body":[2]})");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(BodyJson(*replaced), "[2]");
}

}  // namespace
}  // namespace pm::records
