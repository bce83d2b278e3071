/*
 * Checks the leaf text a Content is hashed over, the lines written while hashing, and equality.
 * Make builds the inputs, the local CalculateHash collects the actual digest and output, and Text
 * and Lines assemble the expected strings without using Content. The tables compute expected
 * digests with Sha256, so WorkedExample anchors them with one digest written out as a literal.
 */
#include "merkle/content.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "merkle/sha256.h"
#include "output/line_sink.h"

namespace pm::merkle {
namespace {

Content Make(std::string id, int64_t seq) {
  return Content(M_DataPoint{Header2{std::move(id), {seq}}});
}

// The leaf text around an id already written as a JSON string.
std::string Text(std::string_view quoted_id, std::string_view seq) {
  return std::string(R"({"header":{"id":)") + std::string(quoted_id) +
         R"(,"additional_properties":{"sequence_id":)" + std::string(seq) + "}}}";
}

struct Hashed {
  Hash hash;
  std::string output;
};

Hashed CalculateHash(const Content& c) {
  output::CaptureSink sink;
  Hash h;
  {
    // The inner block destroys the batch before the sink is read, so whatever the batch does on
    // destruction is part of the captured output. The hash is declared outside to survive the
    // block.
    output::LineBatch out(sink);
    h = c.CalculateHash(out);
  }
  return {h, sink.Text()};
}

// The three lines CalculateHash writes for a leaf text.
std::string Lines(const std::string& text) {
  // The digest covers the text alone; the line end after it belongs only to the output.
  return text + "\nhash: \n" + codec::HexEncodeSpaced(Sha256(text)) + "\n";
}

TEST(ContentTest, WorkedExample) {
  const Hashed r = CalculateHash(Make("a1", 3));
  const std::string text = R"({"header":{"id":"a1","additional_properties":{"sequence_id":3}}})";
  // 64 bytes fill exactly one SHA-256 block, so the padding needs a second one. Asserting the
  // length first tells a mistyped literal apart from a wrong digest.
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(codec::HexEncode(r.hash),
            "b0b9fd18666d35b656656ba3ed3b4d7fb54dc5cafdd27bdcc0cb454d0d908afd");
  EXPECT_EQ(r.output,
            text +
                "\n"
                "hash: \n"
                "b0 b9 fd 18 66 6d 35 b6 56 65 6b a3 ed 3b 4d 7f "
                "b5 4d c5 ca fd d2 7b dc c0 cb 45 4d 0d 90 8a fd\n");
}

TEST(ContentTest, EveryCallWritesItsThreeLines) {
  output::CaptureSink sink;
  {
    output::LineBatch out(sink);
    // The earlier line shows that hashing adds to a batch already in use, and the repeated call
    // shows that its lines are written again in full.
    out.Line("before");
    Make("a1", 3).CalculateHash(out);
    Make("a1", 3).CalculateHash(out);
  }
  const std::string three = Lines(Text(R"("a1")", "3"));
  EXPECT_EQ(sink.Text(), "before\n" + three + three);
}

struct IdCase {
  std::string id;
  std::string written;  // the id as it stands in the leaf text
};

TEST(ContentTest, IdIsWrittenAsJsonString) {
  // The NUL row passes length 3, because a plain literal would end at the NUL and test the id "a"
  // instead.
  const IdCase cases[] = {
      {"", R"("")"},
      {"x<y&z", R"("x\u003cy\u0026z")"},
      {"a>b", R"("a\u003eb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {"\f\b\x1b\x1f", R"("\u000c\u0008\u001b\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"\xfe", R"("\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // A truncated sequence replaces only its first byte; the next byte is
      // read afresh.
      {"\xc3(", R"("\ufffd(")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const IdCase& c : cases) {
    const std::string text = Text(c.written, "7");
    const Hashed r = CalculateHash(Make(c.id, 7));
    // The id is shown in hex on failure, since control characters and invalid UTF-8 would garble
    // the message.
    EXPECT_EQ(r.output, Lines(text)) << codec::HexEncode(c.id);
    // Checked apart from the output, so a correct printout cannot hide a wrong return value.
    EXPECT_EQ(r.hash, Sha256(text)) << codec::HexEncode(c.id);
  }
}

TEST(ContentTest, SequenceNumberInPlainDecimal) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {10, "10"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [seq, written] : cases) {
    std::string text;
    // Calls AppendLeafText directly, so a failed row shows the differing digits and not just two
    // unlike digests.
    Make("a1", seq).AppendLeafText(text);
    EXPECT_EQ(text, Text(R"("a1")", written));
  }
}

TEST(ContentTest, EmptyContentKeepsEveryKey) {
  const std::string want = R"({"header":{"id":"","additional_properties":{"sequence_id":0}}})";
  std::string made;
  Make("", 0).AppendLeafText(made);
  EXPECT_EQ(made, want);
  std::string defaulted;
  // A default-constructed Content must give the same text as one built from an empty id and zero,
  // with no key dropped for an empty value.
  Content().AppendLeafText(defaulted);
  EXPECT_EQ(defaulted, want);
}

TEST(ContentTest, AppendLeafTextKeepsWhatWasThere) {
  std::string out = "prefix";
  Make("a1", 3).AppendLeafText(out);
  EXPECT_EQ(out, "prefix" + Text(R"("a1")", "3"));
}

struct EqualsCase {
  Content a;
  Content b;
  bool equal;
  bool same_hash;
};

TEST(ContentTest, EqualsComparesIdBytesAndSequenceNotHashes) {
  const EqualsCase cases[] = {
      {Make("a1", 3), Make("a1", 3), true, true},
      {Make("a1", 3), Make("a1", 4), false, false},
      {Make("a1", 3), Make("a2", 3), false, false},
      {Make("a", 1), Make("a ", 1), false, false},
      {Make(std::string("a\0", 2), 1), Make("a", 1), false, false},
      // Both invalid bytes read as U+FFFD in the leaf text.
      {Make("\xfe", 1), Make("\xff", 1), false, true},
      {Make("\xef\xbf\xbd", 1), Make("\xff", 1), false, false},
      {Make("", 0), Content(), true, true},
  };
  for (const EqualsCase& c : cases) {
    const std::string what = codec::HexEncode(c.a.data().Header.ID) + " vs " +
                             codec::HexEncode(c.b.data().Header.ID);
    EXPECT_EQ(c.a.Equals(c.b), c.equal) << what;
    // The reversed call checks that equality is symmetric, for example when one id is a prefix of
    // the other.
    EXPECT_EQ(c.b.Equals(c.a), c.equal) << what;
    EXPECT_EQ(CalculateHash(c.a).hash == CalculateHash(c.b).hash, c.same_hash) << what;
  }
}

}  // namespace
}  // namespace pm::merkle
