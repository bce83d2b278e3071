/*
 * Pins the exact bytes that the JSON string, number and document writers produce. The table tests
 * pass one input per row through AppendString or AppendDouble and compare the result with literal
 * text, so a changed escape or digit choice fails on its own row. The last two tests drive
 * JsonWriter, once into its failed state and once through a nested document.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pm::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(JsonStringTest, EscapingTable) {
  // The row with a NUL byte gives its length explicitly, because a conversion from const char*
  // ends at the first NUL and would test the empty string instead.
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("\b\f\x1b\x01", 4), R"("\u0008\u000c\u001b\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"x<y&z>", R"("x\u003cy\u0026z\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a separator
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as its bytes
      {"\xff", R"("\ufffd")"},
      {"\xfe", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                   // truncated sequence
      {"\xc3(", R"("\ufffd(")"},                   // next byte examined afresh
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.out;
}

TEST(JsonStringTest, RepairUtf8ReplacesEachBadByte) {
  EXPECT_EQ(RepairUtf8("ok\xc3\xa9"), "ok\xc3\xa9");
  // The literal is split before b because a hex escape takes in every hex digit that follows it.
  // Two bad bytes become two three-byte sequences, so 4 bytes grow to 8.
  EXPECT_EQ(RepairUtf8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

struct DoubleCase {
  double in;
  const char* out;
};

TEST(JsonNumberTest, ShortestRoundTripForms) {
  // Rows sit on both sides of each change of notation: 1e-6 is written out but 1e-7 takes an
  // exponent, and 1e20 is written out but 1e21 becomes 1e+21.
  const DoubleCase cases[] = {
      {3, "3"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      // Integral doubles beyond 2^53: the shortest digits, then zeros.
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 reads as 2^53
      {9223372036854775808.0, "9223372036854776000"},         // 2^63
      {-9223372036854775808.0, "-9223372036854776000"},       // -2^63
      {18446744073709551615.0, "18446744073709552000"},       // 2^64 - 1 reads as 2^64
      {12345678901234567890.0, "12345678901234567000"},
      {-12345678901234567890.0, "-12345678901234567000"},
      {123e18, "123000000000000000000"},
      {-1e20, "-100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},  // the largest below 1e21
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonNumberTest, NonFiniteFailsTheWriter) {
  JsonWriter w;
  w.Double(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(w.failed());
  std::string out;
  EXPECT_FALSE(AppendDouble(out, std::nan("")));
  // A refused value must leave the output as it was, with no partial number in it.
  EXPECT_EQ(out, "");
}

TEST(JsonWriterTest, CompactNestedOutput) {
  JsonWriter w;
  w.BeginObject();
  w.Key("message");
  w.String("Deleted successfully!");
  w.Key("status");
  w.Int(200);
  w.Key("list");
  w.BeginArray();
  // The smallest int64_t has no positive counterpart, so code that negates before printing digits
  // would overflow here.
  w.Int(std::numeric_limits<int64_t>::min());
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.Bool(false);
  w.EndArray();
  w.EndObject();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.text(),
            R"({"message":"Deleted successfully!","status":200,"list":[-9223372036854775808,{},null,false]})");
}

}  // namespace
}  // namespace pm::json
