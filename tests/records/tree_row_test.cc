// The JSON form of a tree row, as the tree view shows it.
#include "records/tree_row.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/writer.h"

namespace pm::records {
namespace {

// 32 bytes 00 01 ... 1f, and their standard Base64.
std::string Counting() {
  std::string s;
  // The first byte is zero, so the string is built by its length; a plain literal would end there.
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}
// 32 bytes make 44 Base64 characters, the last one padding.
constexpr char kCountingB64[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// 32 bytes 0xfb: Base64 uses + and /.
constexpr char kFbB64[] = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";

std::string Json(const TreeJSON& row) {
  json::JsonWriter w;
  WriteJson(w, row);
  return w.Take();
}

// An absent hash and one of zero length must stay apart: nullopt becomes null, an empty string
// becomes "". Present values are Base64 whatever their length, so the single byte 0x01 gives
// "AQ==". The user id is escaped as text.
TEST(TreeJSONTest, JsonFormShowsAbsentAsNullAndZeroLengthAsEmpty) {
  const std::string a = Counting();
  const std::string b(32, '\xfb');
  // Copied into std::string because the expected texts are joined with +, which does not work on
  // two character arrays.
  const std::string b64a = kCountingB64;
  const std::string b64b = kFbB64;
  struct {
    TreeJSON row;
    std::string want;
  } cases[] = {
      {{"test_id", a, b, std::nullopt, std::nullopt},
       R"({"user_id":"test_id","node":")" + b64a + R"(","parent":")" + b64b +
           R"(","left":null,"right":null})"},
      {{"test_id", b, std::string(), a, b},
       R"({"user_id":"test_id","node":")" + b64b + R"(","parent":"","left":")" + b64a +
           R"(","right":")" + b64b + R"("})"},
      {{"", std::nullopt, std::nullopt, std::string(), std::nullopt},
       R"({"user_id":"","node":null,"parent":null,"left":"","right":null})"},
      {{"a<\"b", std::string("\x01", 1), a, std::nullopt, std::string("ab")},
       R"({"user_id":"a\u003c\"b","node":"AQ==","parent":")" + b64a +
           R"(","left":null,"right":"YWI="})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.row), c.want);
}

}  // namespace
}  // namespace pm::records
