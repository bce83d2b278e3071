#include "db/reply_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <optional>
#include <vector>

namespace pm::db {
namespace {

constexpr size_t kMiB = 1024 * 1024;

class ReplyBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseReplyBlocks(); }
  void TearDown() override { ReleaseReplyBlocks(); }
};

// A reply's two blocks, freed, serve the next reply: the smallest that fits
// is taken, and nothing is kept outside the kept sizes.
TEST_F(ReplyBlocksTest, FreedLargeBlocksServeTheNextLargeRequests) {
  void* big = ReplyBlockMalloc(2 * kMiB);
  void* copy = ReplyBlockMalloc(1 * kMiB);
  void* small = ReplyBlockMalloc(1024);
  void* huge = ReplyBlockMalloc(kLargestKeptBlock + kMiB);
  ReplyBlockFree(big);
  ReplyBlockFree(copy);
  ReplyBlockFree(small);
  ReplyBlockFree(huge);
  EXPECT_EQ(KeptReplyBlocks(), 2u);
  EXPECT_EQ(ReplyBlockMalloc(900 * 1024), copy);
  EXPECT_EQ(ReplyBlockMalloc(1500 * 1024), big);
  EXPECT_EQ(KeptReplyBlocks(), 0u);
  // Below the kept sizes a request never takes a kept block.
  void* again = ReplyBlockMalloc(1 * kMiB);
  ReplyBlockFree(again);
  void* below = ReplyBlockMalloc(kSmallestKeptBlock - 1);
  EXPECT_NE(below, again);
  ReplyBlockFree(below);
  ReplyBlockFree(copy);
  ReplyBlockFree(big);
}

TEST_F(ReplyBlocksTest, KeepsAtMostItsNumberAndReleaseFreesThemAll) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < kKeptBlocks + 2; ++i) blocks.push_back(ReplyBlockMalloc(kMiB));
  for (void* b : blocks) ReplyBlockFree(b);
  EXPECT_EQ(KeptReplyBlocks(), kKeptBlocks);
  ReleaseReplyBlocks();
  EXPECT_EQ(KeptReplyBlocks(), 0u);
}

// A short read that ends beside a long transfer leaves the kept blocks to
// it; the end of the last transfer frees them.
TEST_F(ReplyBlocksTest, TheLastTransferToEndFreesTheKeptBlocks) {
  std::optional<BlocksKept> long_write(std::in_place);
  TransferBegins();  // a short read beside it
  ReplyBlockFree(ReplyBlockMalloc(kMiB));
  TransferEnds();
  EXPECT_EQ(KeptReplyBlocks(), 1u);
  long_write.reset();
  EXPECT_EQ(KeptReplyBlocks(), 0u);
}

// A block is taken from malloc in whole steps, so that the next reply, a
// little larger than the last, fits in the block the last one freed.
TEST_F(ReplyBlocksTest, ALittleLargerRequestFitsTheLastBlock) {
  void* first = ReplyBlockMalloc(kMiB + 1);
  ReplyBlockFree(first);
  void* next = ReplyBlockMalloc(kMiB + 200 * 1024);
  EXPECT_EQ(next, first);
  ReplyBlockFree(next);
}

// Growth keeps the bytes written so far, whether the block grows in place,
// moves into a kept block or is reallocated by malloc.
TEST_F(ReplyBlocksTest, GrowingKeepsTheContents) {
  void* kept = ReplyBlockMalloc(kLargestKeptBlock - kMiB / 2);
  ReplyBlockFree(kept);
  ASSERT_EQ(KeptReplyBlocks(), 1u);
  auto* block = static_cast<unsigned char*>(ReplyBlockMalloc(1000));
  for (size_t i = 0; i < 1000; ++i) block[i] = static_cast<unsigned char>(i * 7);
  // Into the kept block: the small block goes to malloc.
  auto* grown = static_cast<unsigned char*>(ReplyBlockRealloc(block, 3 * kMiB));
  EXPECT_EQ(grown, kept);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(grown[i], static_cast<unsigned char>(i * 7)) << i;
  // Within its own room it stays where it is.
  std::memset(grown + 1000, 0xAB, 3 * kMiB - 1000);
  EXPECT_EQ(ReplyBlockRealloc(grown, 3 * kMiB + 1), grown);
  // Past it, with nothing kept, malloc's realloc moves it.
  auto* moved = static_cast<unsigned char*>(ReplyBlockRealloc(grown, 6 * kMiB));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved[999], static_cast<unsigned char>(999 * 7));
  EXPECT_EQ(moved[3 * kMiB - 1], 0xAB);
  // A block beyond the kept sizes shrinks as realloc shrinks it.
  auto* shrunk = static_cast<unsigned char*>(ReplyBlockRealloc(moved, 300 * 1024));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_LT(malloc_usable_size(shrunk), kMiB);
  EXPECT_EQ(shrunk[999], static_cast<unsigned char>(999 * 7));
  ReplyBlockFree(shrunk);
  EXPECT_EQ(KeptReplyBlocks(), 1u);  // the shrunk block, now of a kept size
}

}  // namespace
}  // namespace pm::db
