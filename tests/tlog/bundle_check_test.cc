// An entry bundle checked against the root: every bundle of logs of sizes
// around the tile boundaries passes, and a bundle with one entry changed,
// of the wrong width, or changed together with its level-0 tile does not.
#include "tlog/bundle_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tlog/entry.h"
#include "tlog/memory_log.h"
#include "tlog/reader.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

std::string EntryText(uint64_t i) { return "entry " + std::to_string(i); }

// A MemoryLog read as stored, but for the tiles put in `forged`.
struct ForgingReader final : LogReader {
  explicit ForgingReader(MemoryLog& log) : log(log) {}
  Result<std::string> LatestCheckpoint() override { return log.LatestCheckpoint(); }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    auto it = forged.find(TilePath(level, index, width));
    return it != forged.end() ? Result<std::string>(it->second)
                              : log.ReadTile(level, index, width);
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    return log.ReadEntryBundle(index, width);
  }
  MemoryLog& log;
  std::map<std::string, std::string> forged;
};

std::vector<std::string> Bundle(MemoryLog& log, uint64_t size, uint64_t n) {
  const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(kTileWidth, size - n * kTileWidth));
  return ParseEntryBundle(log.ReadEntryBundle(n, width).value()).value();
}

TEST(BundleCheckTest, EveryBundlePassesAndAChangedEntryIsNamed) {
  MemoryLog log;
  uint64_t written = 0;
  // Grown one size at a time, so the partial tiles of each stay stored.
  for (uint64_t size : {1, 2, 3, 255, 256, 257, 511, 513, 65536, 65793}) {
    std::vector<std::string> batch;
    for (; written < size; ++written) batch.push_back(EntryText(written));
    ASSERT_TRUE(log.Append(batch).has_value());
    const Hash root = log.root();
    const uint64_t bundles = (size + kTileWidth - 1) / kTileWidth;
    for (uint64_t n = 0; n < bundles; ++n) {
      // The bundles of the largest size: the first, one in the middle, the last.
      if (bundles > 3 && n != 0 && n != bundles / 2 && n + 1 != bundles) continue;
      TileHashReader hashes(log, size);
      std::vector<std::string> entries = Bundle(log, size, n);
      ASSERT_TRUE(VerifyEntryBundle(n, entries, root, hashes).has_value())
          << size << " bundle " << n;
      for (size_t k : {size_t{0}, entries.size() - 1}) {
        std::vector<std::string> changed = entries;
        changed[k] += "!";
        auto s = VerifyEntryBundle(n, changed, root, hashes);
        ASSERT_FALSE(s.has_value()) << size << " bundle " << n << " entry " << k;
        EXPECT_NE(s.error().message.find(": entry " + std::to_string(n * kTileWidth + k) +
                                         " does not hash to its hash in tile/0/"),
                  std::string::npos)
            << s.error().message;
      }
    }
  }
}

TEST(BundleCheckTest, AWrongWidthOrATileChangedWithItsBundleIsRefused) {
  MemoryLog log;
  std::vector<std::string> batch;
  for (uint64_t i = 0; i < 300; ++i) batch.push_back(EntryText(i));
  ASSERT_TRUE(log.Append(batch).has_value());
  const Hash root = log.root();

  TileHashReader hashes(log, 300);
  std::vector<std::string> short_bundle = Bundle(log, 300, 1);
  short_bundle.pop_back();
  auto s = VerifyEntryBundle(1, short_bundle, root, hashes);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "entry bundle tile/entries/001.p/44 holds 43 entries, not 44");
  EXPECT_FALSE(VerifyEntryBundle(2, Bundle(log, 300, 1), root, hashes).has_value());

  // A service that changes an entry and serves the level-0 tile to match: the
  // bundle agrees with its tile, but not with the root, whichever tile.
  for (uint64_t n : {0, 1}) {
    ForgingReader forging(log);
    std::vector<std::string> entries = Bundle(log, 300, n);
    entries[5] = "forged";
    std::string tile;
    for (const std::string& e : entries) tile += LeafHash(e);
    const uint32_t width = n == 0 ? kTileWidth : 44;
    forging.forged[TilePath(0, n, width)] = tile;
    TileHashReader forged_hashes(forging, 300);
    auto v = VerifyEntryBundle(n, entries, root, forged_hashes);
    ASSERT_FALSE(v.has_value()) << n;
    EXPECT_NE(v.error().message.find("are not covered by the checkpoint's root"), std::string::npos)
        << v.error().message;
  }
}

}  // namespace
}  // namespace pm::tlog
