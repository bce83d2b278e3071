// FullTileCache: full tiles and bundles are read from the log once while
// they fit its bound; partial ones, the checkpoint and failures every time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tlog/memory_log.h"
#include "tlog/tile.h"
#include "tlog/tile_cache.h"

namespace pm::tlog {
namespace {

// Counts the reads that reach the log by path.
class CountingReader final : public LogReader {
 public:
  explicit CountingReader(LogReader& log) : log_(log) {}
  Result<std::string> LatestCheckpoint() override {
    reads.push_back("checkpoint");
    return log_.LatestCheckpoint();
  }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    // Recorded before the read is forwarded, so a tile that turns out to be missing is counted as
    // well.
    reads.push_back(TilePath(level, index, width));
    return log_.ReadTile(level, index, width);
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    reads.push_back(EntriesPath(index, width));
    return log_.ReadEntryBundle(index, width);
  }
  std::vector<std::string> reads;

 private:
  LogReader& log_;
};

class FullTileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> entries;
    // 773 entries make full tiles 0 to 2 and a tile 3 of width 5; there is no tile 4.
    for (int i = 0; i < 3 * 256 + 5; ++i) entries.push_back("entry " + std::to_string(i));
    ASSERT_TRUE(log.Append(entries).has_value());
  }
  MemoryLog log;
  // Must be declared after log, which it keeps a reference to.
  CountingReader counting{log};
};

TEST_F(FullTileCacheTest, FullTilesAreReadOncePartialOnesAndMissesEveryTime) {
  // One mebibyte is far more than one hash tile and one bundle of these short entries, so nothing
  // is evicted here.
  FullTileCache cache(counting, 1 << 20);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(cache.ReadTile(0, 1, 256).value(), log.ReadTile(0, 1, 256).value());
    EXPECT_EQ(cache.ReadEntryBundle(2, 256).value(), log.ReadEntryBundle(2, 256).value());
    EXPECT_EQ(cache.ReadTile(0, 3, 5).value(), log.ReadTile(0, 3, 5).value());
    EXPECT_EQ(cache.ReadTile(0, 4, 256).error().code, ErrorCode::kNotFound);
    // SetUp publishes no checkpoint, so only whether there is one is compared.
    EXPECT_EQ(cache.LatestCheckpoint().has_value(), log.LatestCheckpoint().has_value());
  }
  const std::vector<std::string> once = {"tile/0/001", "tile/entries/002", "tile/0/003.p/5",
                                         "tile/0/004", "checkpoint"};
  std::vector<std::string> twice = once;
  // The second round adds just these: tile 1 and bundle 2 are answered from the cache.
  twice.insert(twice.end(), {"tile/0/003.p/5", "tile/0/004", "checkpoint"});
  EXPECT_EQ(counting.reads, twice);
}

TEST_F(FullTileCacheTest, BeyondItsBoundTheLeastRecentlyReadGoesFirst) {
  FullTileCache cache(counting, 2 * 256 * kHashSize);  // two hash tiles
  ASSERT_TRUE(cache.ReadTile(0, 0, 256).has_value());
  ASSERT_TRUE(cache.ReadTile(0, 1, 256).has_value());
  ASSERT_TRUE(cache.ReadTile(0, 0, 256).has_value());  // 0 is now the most recent
  ASSERT_TRUE(cache.ReadTile(0, 2, 256).has_value());  // 1 goes
  ASSERT_TRUE(cache.ReadTile(0, 0, 256).has_value());
  ASSERT_TRUE(cache.ReadTile(0, 1, 256).has_value());
  // Six reads reach the cache and four the log. Tile 0 is fetched once because its second read
  // made tile 1 the oldest; tile 1, evicted to admit tile 2, is fetched again.
  const std::vector<std::string> want = {"tile/0/000", "tile/0/001", "tile/0/002", "tile/0/001"};
  EXPECT_EQ(counting.reads, want);
}

}  // namespace
}  // namespace pm::tlog
