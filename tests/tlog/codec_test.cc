// Tile paths, checkpoints, entries and entry bundles: their exact texts and
// the inputs each parser must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "codec/hex.h"
#include "naive_tree.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "tlog/hash.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

TEST(HashTest, DomainSeparatedAsRfc6962) {
  // The length 4 is given because the text starts with a zero byte, which would otherwise end the
  // literal at once. A leaf is hashed behind 0x00 and a node behind 0x01, so the two kinds of
  // input cannot be taken for each other.
  EXPECT_EQ(LeafHash("abc"), naive::Sha(std::string("\0abc", 4)));
  EXPECT_EQ(NodeHash(std::string(32, 'l'), std::string(32, 'r')),
            naive::Sha("\x01" + std::string(32, 'l') + std::string(32, 'r')));
  // The root of an empty tree is the hash of no bytes at all, without either prefix.
  EXPECT_EQ(EmptyRoot(), naive::Sha(""));
}

TEST(TilePathTest, WritesAndReadsTheGrammarsExamples) {
  struct Case {
    TileAddress address;
    std::string path;
  };
  // An address is entries, level, index, width. The index is cut into groups of three digits and
  // every group but the last gets an x: 1234067 becomes x001/x234/067. Width 256 is a full tile
  // and has no suffix; a smaller one adds .p/ and the width, so index 1000 of width 17 ends in
  // x001/000.p/17. The last row is the largest index, 18446744073709551615, in seven groups.
  const Case cases[] = {
      {{false, 0, 0, 256}, "tile/0/000"},
      {{false, 0, 5, 256}, "tile/0/005"},
      {{false, 1, 1234067, 256}, "tile/1/x001/x234/067"},
      {{false, 2, 1000, 17}, "tile/2/x001/000.p/17"},
      {{false, 63, 999, 1}, "tile/63/999.p/1"},
      {{true, 0, 1234067, 255}, "tile/entries/x001/x234/067.p/255"},
      {{true, 0, 0, 256}, "tile/entries/000"},
      {{false, 0, UINT64_MAX, 256}, "tile/0/x018/x446/x744/x073/x709/x551/615"},
  };
  for (const Case& c : cases) {
    const TileAddress& a = c.address;
    // EntriesPath takes no level, so the rows for entries hold level 0, which is also what the
    // parser has to give back for the comparison below to hold.
    EXPECT_EQ(a.entries ? EntriesPath(a.index, a.width) : TilePath(a.level, a.index, a.width), c.path);
    Result<TileAddress> parsed = ParseTilePath(c.path);
    ASSERT_TRUE(parsed.has_value()) << c.path << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, a) << c.path;
  }
}

// Each address has one spelling, so near misses are refused even where their meaning would be
// clear: 000.p/256 would be the full tile 000, and x000/005 would be 005.
TEST(TilePathTest, RefusesEverythingElse) {
  for (std::string_view path : {
           "", "tile/", "tile/0", "tile/0/", "tiles/0/000", "/tile/0/000", "tile//000",
           "tile/00/000",                               // level with a leading zero
           "tile/64/000", "tile/-1/000", "tile/+1/000",  // level out of range
           "tile/0/5", "tile/0/05", "tile/0/0005",       // not three digits
           "tile/0/001/002",                             // missing x
           "tile/0/x001",                                // x on the last group
           "tile/0/x1/002", "tile/0/xx01/002", "tile/0/X001/002",
           "tile/0/x000/005",                            // a leading zero group
           "tile/0/x018/x446/x744/x073/x709/x551/616",   // beyond 2^64 - 1
           "tile/0/000/",                                // trailing slash
           "tile/0/000.p/0", "tile/0/000.p/256", "tile/0/000.p/017", "tile/0/000.p/",
           "tile/0/000.p", "tile/0/000.p/1/", "tile/0/000.p/1x", "tile/0/000.q/1",
           "tile/entries/5", "tile/entries/000.p/256", "tile/entry/000",
       }) {
    Result<TileAddress> parsed = ParseTilePath(path);
    EXPECT_FALSE(parsed.has_value()) << '"' << path << '"';
    // EXPECT_FALSE does not stop the test, and error() may be read only when there is no value,
    // hence the check.
    if (!parsed) {
      EXPECT_EQ(parsed.error().code, ErrorCode::kInvalidArgument);
    }
  }
}

TEST(TileGeometryTest, PartialWidthsOfTheSpecifiedExample) {
  // 70 000 leaves: a level-0 tile of 112, a level-1 tile of 17, a level-2
  // tile of 1.
  EXPECT_EQ(PartialTileWidth(0, 70000), 112u);
  // A level has one hash for each full tile of the level below. 70000 = 273 * 256 + 112, so level
  // 1 holds 273 hashes, a full tile and 17 more; level 2 holds 1 for that full tile, and level 3
  // none.
  EXPECT_EQ(PartialTileWidth(1, 70000), 17u);
  EXPECT_EQ(PartialTileWidth(2, 70000), 1u);
  EXPECT_EQ(PartialTileWidth(3, 70000), 0u);
  // With 256 leaves the level-0 tile is exactly full, so its partial width is 0 and not 256, and
  // level 1 gets its first hash.
  EXPECT_EQ(PartialTileWidth(0, 256), 0u);
  EXPECT_EQ(PartialTileWidth(1, 256), 1u);
  // Level n divides the size by 256 to the power n, a shift by 8n bits. At level 63 that is 504
  // bits, more than a uint64_t has, where a plain shift is undefined in C++; the answer must still
  // be 0. At level 7 the shift is 56 bits and leaves the top byte, 255.
  EXPECT_EQ(LevelWidth(63, UINT64_MAX), 0u);
  EXPECT_EQ(LevelWidth(7, UINT64_MAX), 255u);
}

// The 32 raw bytes, as Checkpoint holds them; the tests encode them in base64 where they need the
// text.
const std::string kRoot = naive::Sha("root");

TEST(CheckpointTest, FormatsAndParsesTheTextExactly) {
  // Each extension becomes a line of its own after the root line, in the order given, and may
  // contain spaces.
  Checkpoint c{"example.com/log", 1234, kRoot, {"log 7", "extra words"}};
  std::string text = FormatCheckpoint(c);
  EXPECT_EQ(text, "example.com/log\n1234\n" + codec::Base64Encode(kRoot) + "\nlog 7\nextra words\n");
  Result<Checkpoint> back = ParseCheckpoint(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->origin, c.origin);
  EXPECT_EQ(back->size, c.size);
  EXPECT_EQ(back->root, c.root);
  EXPECT_EQ(back->extensions, c.extensions);
  // The two ends of the size's range, 0 and 2^64 - 1, are both accepted, and neither needs an
  // extension line.
  EXPECT_EQ(ParseCheckpoint("o\n0\n" + codec::Base64Encode(kRoot) + "\n").value().size, 0u);
  EXPECT_EQ(ParseCheckpoint("o\n18446744073709551615\n" + codec::Base64Encode(kRoot) + "\n").value().size,
            UINT64_MAX);
}

TEST(CheckpointTest, RefusesWhatItWouldNotWrite) {
  // 32 bytes make 44 characters of base64 with one "=" at the end, so the row below that keeps 43
  // characters loses only the padding.
  const std::string root = codec::Base64Encode(kRoot);
  for (const std::string& text : std::vector<std::string>{
           "o\n12\n" + root,                  // no final newline
           "\n12\n" + root + "\n",            // empty origin
           "o\n012\n" + root + "\n",          // leading zero
           "o\n+12\n" + root + "\n", "o\n-1\n" + root + "\n", "o\n\n" + root + "\n",
           "o\n1 2\n" + root + "\n",
           "o\n18446744073709551616\n" + root + "\n",       // beyond 2^64 - 1
           "o\n12\n" + codec::Base64Encode(kRoot.substr(1)) + "\n",  // 31 bytes
           "o\n12\n" + root.substr(0, 43) + "\n",           // unpadded
           "o\n12\n" + root + "\n\n",                       // empty extension line
           "o\n12\n",                                       // no root line
       }) {
    EXPECT_FALSE(ParseCheckpoint(text).has_value()) << text;
  }
}

// The std::nullopt is the `to` of a moved record. The three hashes are of different letters, so a
// mix-up of before, after and leaf would show in the text. The version is left at its default,
// which is written without a "v" member.
LogEntry FullEntry() {
  return LogEntry{EntryKind::kReplace, "abc", std::nullopt, 42, naive::Sha("b"), naive::Sha("a"),
                  naive::Sha("l"), "2026-01-02T03:04:05.123Z"};
}

// The version the service writes.
LogEntry FullEntry2() {
  LogEntry e = FullEntry();
  e.version = 2;
  // An oid is 24 lower-case hex digits; the refusals for version 2 try upper case, 23 digits and a
  // letter beyond f.
  e.oid = "0123456789abcdef01234567";
  e.created = 1767323045123;
  return e;
}

TEST(EntryTest, WritesTheDocumentedBytes) {
  std::string hex_b = codec::HexEncode(naive::Sha("b"));
  std::string hex_a = codec::HexEncode(naive::Sha("a"));
  std::string hex_l = codec::HexEncode(naive::Sha("l"));
  // The whole text is compared, so the order of the members and the absence of spaces are fixed
  // along with the values.
  EXPECT_EQ(FormatEntry(FullEntry()), "{\"kind\":\"replace\",\"id\":\"abc\",\"seq\":42,\"before\":\"" +
                                          hex_b + "\",\"after\":\"" + hex_a + "\",\"leaf\":\"" +
                                          hex_l + "\",\"time\":\"2026-01-02T03:04:05.123Z\"}");
  // Members that are not set are left out altogether; none is written as null, which the parser
  // would refuse.
  EXPECT_EQ(FormatEntry(LogEntry{EntryKind::kDrop, std::nullopt, std::nullopt, 7, {}, {}, {}, "2026-01-02T03:04:05Z"}),
            "{\"kind\":\"drop\",\"seq\":7,\"time\":\"2026-01-02T03:04:05Z\"}");
  // Version 2 puts "v" first, "oid" after the id and "created" after the seq.
  EXPECT_EQ(FormatEntry(FullEntry2()),
            "{\"v\":2,\"kind\":\"replace\",\"id\":\"abc\",\"oid\":\"0123456789abcdef01234567\","
            "\"seq\":42,\"created\":1767323045123,\"before\":\"" +
                hex_b + "\",\"after\":\"" + hex_a + "\",\"leaf\":\"" + hex_l +
                "\",\"time\":\"2026-01-02T03:04:05.123Z\"}");
  // A record the store held when the log started: a create's members.
  LogEntry baseline = FullEntry2();
  baseline.kind = EntryKind::kBaseline;
  baseline.before.reset();
  EXPECT_EQ(FormatEntry(baseline),
            "{\"v\":2,\"kind\":\"baseline\",\"id\":\"abc\",\"oid\":\"0123456789abcdef01234567\","
            "\"seq\":42,\"created\":1767323045123,\"after\":\"" +
                hex_a + "\",\"leaf\":\"" + hex_l + "\",\"time\":\"2026-01-02T03:04:05.123Z\"}");
  // Version 1 has no place for them: they are not written.
  LogEntry v1 = FullEntry2();
  // oid and created are still set in this entry; the formatter drops them by version, without an
  // error.
  v1.version = 1;
  EXPECT_EQ(FormatEntry(v1), FormatEntry(FullEntry()));
}

TEST(EntryTest, RoundTripsEveryKindAndAwkwardIds) {
  std::vector<LogEntry> entries;
  // Each kind carries the full set of members here, even a drop with an id, so the parser does not
  // tie the members to the kind.
  for (EntryKind kind : {EntryKind::kCreate, EntryKind::kReplace, EntryKind::kDelete,
                         EntryKind::kDrop, EntryKind::kVoid, EntryKind::kBaseline}) {
    LogEntry e = FullEntry();
    e.kind = kind;
    entries.push_back(e);
  }
  // Ids that need care in JSON: a quote and a backslash, the characters < & >, a two-byte letter
  // with a newline and a control byte, the empty id, and U+2028. An empty id must come back as
  // present and empty, not as absent.
  for (std::string id : {std::string("q\"uote\\"), std::string("<&>"), std::string("\xc3\xa9\n\x01"),
                         std::string(""), std::string("\xe2\x80\xa8")}) {
    LogEntry e = FullEntry();
    e.id = id;
    e.before.reset();
    entries.push_back(e);
  }
  LogEntry largest = FullEntry();
  // 2^53 is the largest seq accepted, and nine digits the longest fraction of a second; 2^53 + 1
  // and ten digits are among the refusals below.
  largest.seq = uint64_t{1} << 53;
  largest.after.reset();
  largest.leaf.reset();
  largest.time = "2026-12-31T23:59:59.123456789Z";
  entries.push_back(largest);
  LogEntry moved = FullEntry();
  moved.to = "d<e\"f";
  entries.push_back(moved);
  // Adds a version 2 copy of each entry so far. The count is taken once, since the loop itself
  // makes the vector grow, and `e` is a copy because push_back may move the elements.
  for (size_t i = 0, n = entries.size(); i < n; ++i) {
    LogEntry e = entries[i];
    e.version = 2;
    e.oid = "ffffffffffffffffffffffff";
    // Starts at -(2^53), the lowest value accepted, and goes up by one for each entry, so that the
    // copies differ in `created`.
    e.created = -(int64_t{1} << 53) + static_cast<int64_t>(i);
    entries.push_back(e);
  }
  LogEntry bare = FullEntry2();  // a drop or void of version 2: no oid, no created
  bare.kind = EntryKind::kVoid;
  bare.id = bare.oid = std::nullopt;
  bare.created = std::nullopt;
  bare.before = bare.after = bare.leaf = std::nullopt;
  entries.push_back(bare);
  for (const LogEntry& e : entries) {
    std::string text = FormatEntry(e);
    Result<LogEntry> back = ParseEntry(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, e) << text;
  }
}

TEST(EntryTest, RefusesAnyOtherText) {
  const std::string good = FormatEntry(FullEntry());
  // Changes the first match in a copy of the good text. A pattern that is not there is reported by
  // the EXPECT, and std::string::replace then throws for the position npos, so a mistyped row
  // cannot pass unnoticed.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string hex_b = codec::HexEncode(naive::Sha("b"));
  for (const std::string& text : std::vector<std::string>{
           good + " ", " " + good, good + "{}", "[]", "\"x\"", "",
           replace("{\"kind\":\"replace\",\"id\":\"abc\",", "{\"id\":\"abc\",\"kind\":\"replace\","),
           replace(",\"seq\"", ", \"seq\""),
           replace("\"replace\"", "\"update\""),
           replace("\"abc\"", "\"\\u0061bc\""),                        // escape not ours
           replace("\"abc\"", "\"a\\/c\""),
           replace("\"abc\"", "\"a\xff\""),                            // not UTF-8
           replace("\"abc\"", "7"),
           replace("42", "-1"), replace("42", "42.0"), replace("42", "4.2e1"), replace("42", "042"),
           replace("42", "9007199254740993"),                          // 2^53 + 1
           replace(hex_b, codec::HexEncode(naive::Sha("b")).substr(2)),  // short
           replace(hex_b.substr(0, 8), "ABCDEF12"),                    // upper case
           replace(hex_b.substr(0, 2), "zz"),
           replace("\"time\":\"2026-01-02T03:04:05.123Z\"", "\"time\":\"2026-01-02 03:04:05Z\""),
           replace(".123Z", ".123+00:00"), replace(".123Z", "."), replace(".123Z", ".1234567890Z"),
           replace(".123Z", "z"),
           replace(",\"time\":\"2026-01-02T03:04:05.123Z\"", ""),     // no time
           replace("\"seq\":42,", ""),                                 // no seq
           replace("\"kind\":\"replace\",", ""),                       // no kind
           replace("\"seq\":42,", "\"seq\":42,\"seq\":42,"),           // duplicate
           replace("\"seq\":42,", "\"seq\":42,\"extra\":1,"),          // unknown member
           replace("\"before\":\"" + hex_b + "\"", "\"before\":null"),
           replace("\"seq\":42,", "\"seq\":42,\"to\":\"x\","),         // to out of order
           replace("\"seq\":42,", "\"to\":7,\"seq\":42,"),
       }) {
    Result<LogEntry> parsed = ParseEntry(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().code, ErrorCode::kInvalidArgument);
    }
  }
}

TEST(EntryTest, RefusesAnyOtherTextOfVersion2) {
  const std::string good = FormatEntry(FullEntry2());
  // Makes sure that the unchanged text parses, so that the refusals below come from the changes
  // made to it.
  ASSERT_TRUE(ParseEntry(good).has_value());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Version 1 is written by leaving "v" out, so "v":1 is refused as well as the unknown 3 and the
  // string "2". The range of `created` ends at 2^53 on both sides, and -0 is refused because zero
  // would then have two spellings.
  for (const std::string& text : std::vector<std::string>{
           replace("{\"v\":2,", "{"),  // oid and created in a version 1 entry
           replace("\"v\":2", "\"v\":1"), replace("\"v\":2", "\"v\":3"), replace("\"v\":2", "\"v\":\"2\""),
           replace("\"replace\"", "\"Baseline\""), replace("\"replace\"", "\"baseline \""),
           replace("{\"v\":2,\"kind\":\"replace\",", "{\"kind\":\"replace\",\"v\":2,"),
           replace("0123456789abcdef01234567", "0123456789ABCDEF01234567"),
           replace("0123456789abcdef01234567", "0123456789abcdef0123456"),
           replace("0123456789abcdef01234567", "0123456789abcdef0123456z"),
           replace("1767323045123", "1767323045123.0"), replace("1767323045123", "\"1767323045123\""),
           replace("1767323045123", "9007199254740993"), replace("1767323045123", "-9007199254740993"),
           replace("1767323045123", "-0"),
           replace(",\"created\":1767323045123", "") + "x",
           replace("\"seq\":42,\"created\":1767323045123", "\"created\":1767323045123,\"seq\":42"),
       }) {
    Result<LogEntry> parsed = ParseEntry(text);
    EXPECT_FALSE(parsed.has_value()) << text;
  }
}

// A head entry, as docs/log.md shows it: the worked example's tree of three
// leaves, derived from the log's first six entries, recorded as entry 6.
TEST(EntryTest, WritesAndReadsTheDocumentedHeadEntry) {
  const std::string text =
      "{\"v\":2,\"kind\":\"head\",\"seq\":7,\"size\":3,"
      "\"root\":\"963e969b9ffdf77d59facd0e79457c8d8aacfdf97acb131752912973104ff641\","
      "\"log\":6,\"time\":\"2027-01-02T22:44:37Z\"}";
  // The fields have other names than the members: tree_size is written as "size" and log_size as
  // "log". The root is held as raw bytes and written in hex, hence the decoding below.
  LogEntry head;
  head.version = 2;
  head.kind = EntryKind::kHead;
  head.seq = 7;
  head.tree_size = 3;
  head.root = codec::HexDecode("963e969b9ffdf77d59facd0e79457c8d8aacfdf97acb131752912973104ff641").value();
  head.log_size = 6;
  head.time = "2027-01-02T22:44:37Z";
  EXPECT_EQ(FormatEntry(head), text);
  Result<LogEntry> back = ParseEntry(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, head);
  // Version 1 has no place for a head's members.
  LogEntry v1 = head;
  // As with oid and created, the formatter drops size, root and log by version and keeps the kind,
  // seq and time.
  v1.version = 1;
  EXPECT_EQ(FormatEntry(v1), "{\"kind\":\"head\",\"seq\":7,\"time\":\"2027-01-02T22:44:37Z\"}");

  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = text;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The numbers and the root follow the same strict forms as in other entries: no leading zero,
  // sign, fraction or quotes, and nothing above 2^53. Changing 963e to 63e leaves 63 hex digits,
  // one short of a hash.
  for (const std::string& bad : std::vector<std::string>{
           replace("{\"v\":2,", "{"),                                  // a head's members in version 1
           replace("\"size\":3,", "\"size\":03,"), replace("\"size\":3,", "\"size\":-3,"),
           replace("\"size\":3,", "\"size\":9007199254740993,"),
           replace("\"log\":6,", "\"log\":6.0,"), replace("\"log\":6,", "\"log\":\"6\","),
           replace("\"root\":\"963e", "\"root\":\"963E"), replace("\"root\":\"963e", "\"root\":\"63e"),
           replace("\"seq\":7,\"size\":3,", "\"size\":3,\"seq\":7,"),   // out of order
           replace("\"log\":6,", "\"log\":6,\"log\":6,"),               // repeated
       }) {
    EXPECT_FALSE(ParseEntry(bad).has_value()) << bad;
  }
}

// Only the start of the text is looked for, since the place of "to" between id and seq is the
// point here and the rest is compared in full above.
TEST(EntryTest, WritesAMovedRecordsNewIdAfterItsOldOne) {
  LogEntry e = FullEntry();
  e.to = "xyz";
  EXPECT_NE(FormatEntry(e).find("{\"kind\":\"replace\",\"id\":\"abc\",\"to\":\"xyz\",\"seq\":42,"),
            std::string::npos)
      << FormatEntry(e);
}

// The bound is the longest entry of the change, escapes counted: no entry
// of any kind for those ids is longer, and the longest one reaches it.
TEST(EntryTest, LargestEntrySizeBoundsEveryEntryOfTheChange) {
  // The ids cover plain text, characters that grow when escaped, and an empty `to`, which is still
  // written and so still counts, unlike an absent one.
  for (const auto& [id, to] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"abc", std::nullopt},
           {std::string(1000, '<'), std::nullopt},  // each written \u003c
           {"\x01\xe2\x80\xa8\"", std::string(10, '&')},
           {"", std::string("")}}) {
    const size_t bound = LargestEntrySize(id, to);
    size_t longest = 0;
    for (EntryKind kind : {EntryKind::kCreate, EntryKind::kReplace, EntryKind::kDelete}) {
      // Both versions are tried; version 2 adds v, oid and created to the same entry and so gives
      // the longer text.
      for (LogEntry e : {FullEntry(), FullEntry2()}) {
        e.kind = kind;
        e.id = id;
        e.to = to;
        // The widest values the format accepts: 2^53 has 16 digits, -(2^53) has 17 characters with
        // its sign, and the time has nine digits of fraction. `created` is changed only where it
        // is set, which is in version 2.
        e.seq = uint64_t{1} << 53;
        if (e.created) e.created = -(int64_t{1} << 53);
        e.time = "2026-12-31T23:59:59.123456789Z";
        longest = std::max(longest, FormatEntry(e).size());
      }
    }
    // Equality and not just an upper limit: a bound even one byte too high would turn away ids
    // whose entries still fit.
    EXPECT_EQ(longest, bound) << id;
  }
  EXPECT_EQ(LargestEntrySize(std::string(1000, '<')), LargestEntrySize(std::string(1000, 'a')) + 5000);
}

TEST(EntryBundleTest, LengthPrefixedBigEndianBothWays) {
  // Lengths of 1, 0, 300 and the largest allowed; 300 needs both bytes of the length, which shows
  // their order.
  std::vector<std::string> entries = {"a", "", std::string(300, 'x'), std::string(kMaxBundledEntry, 'y')};
  std::string bundle = EntryBundle(entries).value();
  // The six bytes are 00 01 "a", then 00 00 for the empty entry, then 01, the high byte of 300.
  // The literal is split before the a because a is a hex digit and \x01a would be read as a single
  // escape.
  EXPECT_EQ(bundle.substr(0, 6), std::string("\x00\x01" "a" "\x00\x00" "\x01", 6));
  EXPECT_EQ(bundle.substr(6, 1), std::string("\x2c", 1));  // 300 = 0x012c
  // Four lengths of two bytes each, then the entries themselves: 1 + 0 + 300 + kMaxBundledEntry.
  EXPECT_EQ(bundle.size(), 4 * 2 + 1 + 300 + kMaxBundledEntry);
  EXPECT_EQ(ParseEntryBundle(bundle).value(), entries);
  // No bytes are a valid bundle of no entries, not an error.
  EXPECT_TRUE(ParseEntryBundle("").value().empty());

  std::vector<std::string> too_long = {std::string(kMaxBundledEntry + 1, 'z')};
  EXPECT_EQ(EntryBundle(too_long).error().code, ErrorCode::kInvalidArgument);
  // The explicit length matters: without it the literal would be the empty string, which is
  // accepted just above.
  EXPECT_FALSE(ParseEntryBundle(std::string("\x00", 1)).has_value());         // inside a length
  EXPECT_FALSE(ParseEntryBundle(std::string("\x00\x02" "a", 3)).has_value());  // inside an entry
  EXPECT_FALSE(ParseEntryBundle(bundle.substr(0, bundle.size() - 1)).has_value());
  std::string many;
  // Two zero bytes are one empty entry, so this makes 257 entries, one more than a full bundle
  // holds. Cutting off the first two bytes leaves 256, which must pass.
  for (int i = 0; i < 257; ++i) many.append("\x00\x00", 2);
  EXPECT_FALSE(ParseEntryBundle(many).has_value());
  EXPECT_EQ(ParseEntryBundle(many.substr(2)).value().size(), 256u);
}

}  // namespace
}  // namespace pm::tlog
