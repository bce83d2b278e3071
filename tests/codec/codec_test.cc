/*
 * Pins down the exact text forms of the hex and Base64 codecs: what they write, what they accept
 * and, for hex, the wording of errors. Hex decoding takes either letter case, while Base64
 * decoding accepts one text per byte string.
 */
#include <gtest/gtest.h>

#include "codec/base64.h"
#include "codec/hex.h"

namespace pm::codec {
namespace {

TEST(HexTest, DecodesEitherCase) {
  auto r = HexDecode("00fFaB");
  ASSERT_TRUE(r.has_value());
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(*r, std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode("")->size(), 0u);
}

TEST(HexTest, ErrorsNameFirstBadCharacterBeforeOddLength) {
  // a1g has an odd length too, but the bad character is what its error must name.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "odd length hex string"},
      {"zz", "invalid byte: U+007A 'z'"},
      {"a1g", "invalid byte: U+0067 'g'"},
      {"0g1z", "invalid byte: U+0067 'g'"},
  };
  for (auto [in, msg] : cases) {
    auto r = HexDecode(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message, msg);
  }
}

TEST(HexTest, EncodeForms) {
  const std::string bytes("\xb0\xb9\x0d", 3);
  EXPECT_EQ(HexEncode(bytes), "b0b90d");
  EXPECT_EQ(HexEncodeSpaced(bytes), "b0 b9 0d");
  EXPECT_EQ(HexEncodeSpaced(""), "");
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // The bits 111110 111111 1111, with two zero bits added, give 62, 63 and 60, so this covers both
  // + and /.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Encode(std::string(32, '\0')).size(), 44u);
}

TEST(Base64Test, DecodeRoundTripsEveryLength) {
  std::string bytes;
  // bytes grows by one each round, so lengths 0 to 39 pass through all three padding cases.
  for (int n = 0; n < 40; ++n) {
    auto back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(Base64Test, DecodeRefusesAllButTheCanonicalForm) {
  const char* refused[] = {
      "Zg",     // unpadded
      "Zg=",    // short padding
      "Zh==",   // unused bits set: "Zg==" is the one form of "f"
      "Zm9=",   // likewise for "fo"
      "Zg==Zg==",  // padding before the end
      "Zm 9v",  // blank
      "Zm9v\n",
      "Zm-v",   // URL alphabet
      "====",
      "Z===",
  };
  for (const char* in : refused) EXPECT_FALSE(Base64Decode(in).has_value()) << in;
  EXPECT_EQ(Base64Decode("+/8=").value(), "\xfb\xff");
}

}  // namespace
}  // namespace pm::codec
