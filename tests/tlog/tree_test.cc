// Roots, tiles, the appender and proofs of the change log, checked against
// naive_tree.h's literal RFC 6962 over the same entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "naive_tree.h"
#include "tlog/entry.h"
#include "tlog/integrate.h"
#include "tlog/memory_log.h"
#include "tlog/proof.h"

namespace pm::tlog {
namespace {

// The text differs for each index, so a leaf that is misplaced or repeated changes the hashes
// above it.
std::string EntryText(uint64_t i) { return "entry " + std::to_string(i); }

// A log grown one batch at a time to each size of sizes (ascending), so that
// the partial tiles of every one of them are stored.
struct GrownLog {
  MemoryLog log;
  std::vector<std::string> leaves;  // naive leaf hashes

  // The number of leaves stands for the current size, so each call appends only the missing
  // entries and goes on where the last one stopped. It returns void because ASSERT_TRUE needs
  // that; a failure leaves this function but does not by itself stop the caller.
  void GrowTo(uint64_t size) {
    std::vector<std::string> batch;
    for (uint64_t i = leaves.size(); i < size; ++i) {
      batch.push_back(EntryText(i));
      leaves.push_back(naive::Leaf(batch.back()));
    }
    ASSERT_TRUE(log.Append(batch).has_value());
  }
};

// Works on its own copy and flips one bit, so the result has the same length but always differs.
// The position must be below the string's length.
std::string Flip(std::string h, size_t at = 0) {
  h[at] = static_cast<char>(h[at] ^ 0x01);
  return h;
}

// Sizes 1..70 one by one, then around the first tile boundaries; the
// boundaries of level 2 are checked in their own test, which is slower.
std::vector<uint64_t> SmallSizes() {
  std::vector<uint64_t> sizes;
  for (uint64_t n = 1; n <= 70; ++n) sizes.push_back(n);
  // One below, at and one above the first two full tiles, then 767 = 2 * 256 + 255, one short of a
  // third. Keep the list ascending, since the log can only grow.
  for (uint64_t n : {255, 256, 257, 511, 512, 513, 767}) sizes.push_back(n);
  return sizes;
}

// The log is built once for the whole suite and shared by its tests, which must therefore only
// read it.
class SmallLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grown_ = new GrownLog;
    for (uint64_t n : SmallSizes()) {
      grown_->GrowTo(n);
      // The root has to be taken at once, because the next growth replaces it.
      roots_[n] = grown_->log.root();
    }
  }
  static void TearDownTestSuite() { delete grown_; }

  static inline GrownLog* grown_ = nullptr;
  // Index this map only with sizes known to be in it: operator[] on another size would insert an
  // empty root, which the loops of later tests would then take for a real one.
  static inline std::map<uint64_t, Hash> roots_;  // the appender's root at each size
};

TEST_F(SmallLogTest, AppenderRootIsTheRfc6962Root) {
  for (auto [n, root] : roots_) {
    EXPECT_EQ(root, naive::Mth(grown_->leaves, 0, n)) << "size " << n;
    // The log already holds 767 entries, but this reader is fixed to size n, so the root is
    // rebuilt from the tiles stored for that size.
    TileHashReader hashes(grown_->log, n);
    EXPECT_EQ(TreeRoot(n, hashes).value(), root) << "size " << n;
  }
  TileHashReader none(grown_->log, 0);
  EXPECT_EQ(TreeRoot(0, none).value(), naive::Sha(""));
}

TEST_F(SmallLogTest, TilesHoldTheTreeHashesAndBundlesTheEntries) {
  const uint64_t n = 767;  // level 0: two full tiles and one of 255; level 1: 2
  auto tile = [&](int level, uint64_t index, uint32_t width) {
    return grown_->log.ReadTile(level, index, width).value();
  };
  std::string expected;
  // Tile 2 of level 0 starts at leaf 2 * 256 = 512 and is simply its 32-byte hashes joined in
  // order.
  for (uint64_t i = 512; i < n; ++i) expected += grown_->leaves[i];
  EXPECT_EQ(tile(0, 2, 255), expected);
  // A level-1 hash is the root of 256 leaves, so 767 leaves give two; the last 255 have none yet.
  EXPECT_EQ(tile(1, 0, 2), naive::Mth(grown_->leaves, 0, 256) + naive::Mth(grown_->leaves, 256, 512));
  EXPECT_FALSE(grown_->log.ReadTile(1, 0, 3).has_value());  // never a size of the log
  std::vector<std::string> bundle = ParseEntryBundle(grown_->log.ReadEntryBundle(2, 255).value()).value();
  ASSERT_EQ(bundle.size(), 255u);
  EXPECT_EQ(bundle.front(), EntryText(512));
  EXPECT_EQ(bundle.back(), EntryText(766));
  bundle = ParseEntryBundle(grown_->log.ReadEntryBundle(0, 256).value()).value();
  ASSERT_EQ(bundle.size(), 256u);
  EXPECT_EQ(bundle[255], EntryText(255));
  // The partial tiles of earlier sizes stay, each right for its size.
  EXPECT_EQ(tile(0, 0, 70).substr(69 * kHashSize), grown_->leaves[69]);
}

TEST_F(SmallLogTest, EveryInclusionProofIsRfcsAndVerifies) {
  for (auto [n, root] : roots_) {
    TileHashReader hashes(grown_->log, n);
    for (uint64_t i = 0; i < n; ++i) {
      // Up to size 70 every index is tried. Beyond that, to save time, only multiples of 17, the
      // last index and the first two of each tile are: for size 257 that is 0, 1, 17 and so on to
      // 255, then 256.
      if (n > 70 && i % 17 != 0 && i != n - 1 && i % 256 > 1) continue;
      std::vector<Hash> proof = InclusionProof(i, n, hashes).value();
      ASSERT_EQ(proof, naive::Path(grown_->leaves, i, 0, n)) << i << " in " << n;
      const Hash& leaf = grown_->leaves[i];
      // Fatal, because the refusals below mean something only if the untouched proof is accepted.
      ASSERT_TRUE(VerifyInclusion(i, n, leaf, proof, root).has_value()) << i << " in " << n;
      EXPECT_FALSE(VerifyInclusion(i, n, Flip(leaf), proof, root).has_value());
      EXPECT_FALSE(VerifyInclusion(i, n, leaf, proof, Flip(root, 31)).has_value());
      for (size_t k = 0; k < proof.size(); ++k) {
        std::vector<Hash> bad = proof;
        // Damages each hash of the proof in turn, at a byte that moves with k, so neither a
        // skipped hash nor a partial comparison goes unnoticed.
        bad[k] = Flip(bad[k], k % kHashSize);
        EXPECT_FALSE(VerifyInclusion(i, n, leaf, bad, root).has_value()) << i << " in " << n;
      }
      // For i = 0, i - 1 wraps to the largest uint64_t, which the test against n drops. i ^ 2
      // reaches an index under a different parent, such as 7 for 5.
      for (uint64_t other : {i - 1, i + 1, i ^ 2}) {
        if (other < n && other != i) {
          EXPECT_FALSE(VerifyInclusion(other, n, leaf, proof, root).has_value()) << other;
        }
      }
      // Another size comes with its own root: a client takes both from one
      // checkpoint.
      for (uint64_t m : {n - 1, n + 1}) {
        if (m > i && roots_.contains(m)) {
          EXPECT_FALSE(VerifyInclusion(i, m, leaf, proof, roots_[m]).has_value()) << m;
        }
      }
      // A tree of one leaf has an empty proof, from which nothing can be taken away.
      if (!proof.empty()) {
        std::vector<Hash> shorter(proof.begin(), proof.end() - 1);
        EXPECT_FALSE(VerifyInclusion(i, n, leaf, shorter, root).has_value());
      }
      // A surplus hash must be refused too, so the verifier has to account for the exact length of
      // the proof.
      std::vector<Hash> longer = proof;
      longer.push_back(leaf);
      EXPECT_FALSE(VerifyInclusion(i, n, leaf, longer, root).has_value());
    }
  }
}

TEST_F(SmallLogTest, EveryConsistencyProofIsRfcsAndVerifies) {
  for (auto [n, new_root] : roots_) {
    TileHashReader hashes(grown_->log, n);
    for (auto [m, old_root] : roots_) {
      // The map is ordered by size, so every later m is also larger than n.
      if (m > n) break;
      std::vector<Hash> proof = ConsistencyProof(m, n, hashes).value();
      ASSERT_EQ(proof, naive::Subproof(grown_->leaves, m, 0, n, true)) << m << " to " << n;
      ASSERT_TRUE(VerifyConsistency(m, n, old_root, new_root, proof).has_value()) << m << " to " << n;
      // When m is a power of two below n, the proof does not contain the old root, and the
      // verifier has to bring in the one it was given. Damaging that root must therefore still
      // make it fail.
      EXPECT_FALSE(VerifyConsistency(m, n, Flip(old_root), new_root, proof).has_value());
      EXPECT_FALSE(VerifyConsistency(m, n, old_root, Flip(new_root, 7), proof).has_value());
      for (size_t k = 0; k < proof.size(); ++k) {
        std::vector<Hash> bad = proof;
        bad[k] = Flip(bad[k], 31 - k % kHashSize);
        EXPECT_FALSE(VerifyConsistency(m, n, old_root, new_root, bad).has_value()) << m << " to " << n;
      }
      for (uint64_t other : {m - 1, m + 1}) {
        // Drops size 0, which comes up for m = 1, and sizes above n, so that the refusals rest on
        // the proof and not on an impossible pair of sizes.
        if (other >= 1 && other <= n && other != m && roots_.contains(other)) {
          EXPECT_FALSE(VerifyConsistency(other, n, roots_[other], new_root, proof).has_value())
              << other << " to " << n;
        }
      }
      if (roots_.contains(n + 1)) {
        EXPECT_FALSE(VerifyConsistency(m, n + 1, old_root, roots_[n + 1], proof).has_value());
      }
      if (!proof.empty()) {
        std::vector<Hash> shorter(proof.begin(), proof.end() - 1);
        EXPECT_FALSE(VerifyConsistency(m, n, old_root, new_root, shorter).has_value());
      }
    }
  }
}

TEST_F(SmallLogTest, ProofsRefuseSizesBeyondTheTreeAndIndicesNotBelowTheSize) {
  // The limit is the reader's 70 leaves, not the 767 in the log, so 71 is refused although those
  // entries are stored.
  TileHashReader hashes(grown_->log, 70);
  EXPECT_EQ(InclusionProof(70, 70, hashes).error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(InclusionProof(0, 71, hashes).error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(ConsistencyProof(5, 71, hashes).error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(ConsistencyProof(6, 5, hashes).error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(TreeRoot(71, hashes).error().code, ErrorCode::kInvalidArgument);
  // Nothing needs proving from the empty tree or between equal sizes, so both proofs are valid and
  // empty.
  EXPECT_TRUE(ConsistencyProof(0, 70, hashes).value().empty());
  EXPECT_TRUE(ConsistencyProof(70, 70, hashes).value().empty());
  // A shrinking log and a proof where none is due are refused outright.
  EXPECT_FALSE(VerifyConsistency(5, 4, roots_[5], roots_[4], {}).has_value());
  // Equal sizes need no proof but must have equal roots; here the roots differ.
  EXPECT_FALSE(VerifyConsistency(4, 4, roots_[4], roots_[5], {}).has_value());
  EXPECT_FALSE(VerifyConsistency(3, 5, roots_[3], roots_[5], {}).has_value());
  // From size 0 the proof must be empty, so even one that consists of the new root itself is
  // refused.
  EXPECT_FALSE(VerifyConsistency(0, 5, naive::Sha(""), roots_[5], std::vector<Hash>{roots_[5]}).has_value());
  EXPECT_FALSE(VerifyInclusion(5, 5, grown_->leaves[4], {}, roots_[5]).has_value());
}

// Records every range read, to show what the appender touches.
class CountingReader final : public HashReader {
 public:
  // Keeps a reference and owns nothing, so the inner reader must outlive this one.
  explicit CountingReader(HashReader& inner) : inner_(inner) {}
  uint64_t TreeSize() const override { return inner_.TreeSize(); }
  Result<std::vector<Hash>> ReadHashes(int level, uint64_t first, uint64_t count) override {
    // Noted before the call is passed on, so a read that fails is recorded as well.
    reads.push_back({level, first, count});
    return inner_.ReadHashes(level, first, count);
  }
  struct Read {
    int level;
    uint64_t first, count;
  };
  std::vector<Read> reads;

 private:
  HashReader& inner_;
};

TEST(LargeLogTest, LevelTwoBoundariesAndTheAppenderReadsOnlyTheRightEdge) {
  GrownLog grown;
  std::map<uint64_t, Hash> roots;
  // Just below, at and above 256 * 256, then 65792 = 65536 + 256, where another level-0 tile fills
  // up, and one leaf more.
  for (uint64_t n : {65535, 65536, 65537, 65792, 65793}) {
    if (n > 65536) {
      // Append the last entries through the counting reader, to see that
      // only the old rightmost tile of each level is read.
      TileHashReader stored(grown.log, grown.leaves.size());
      CountingReader counting(stored);
      std::vector<Hash> leaves;
      for (uint64_t i = grown.leaves.size(); i < n; ++i) leaves.push_back(naive::Leaf(EntryText(i)));
      // Runs against the log at its old size; GrowTo below appends the same entries for good, so
      // this block has to come first.
      Result<Integration> integration = Integrate(counting, leaves);
      ASSERT_TRUE(integration.has_value());
      std::vector<std::string> all = grown.leaves;
      all.insert(all.end(), leaves.begin(), leaves.end());
      EXPECT_EQ(integration->root, naive::Mth(all, 0, n));
      for (const CountingReader::Read& r : counting.reads) {
        uint64_t old_width = LevelWidth(r.level, grown.leaves.size());
        // Rounds down to the start of the old last tile. From 65537 leaves the bound is 65536 at
        // level 0 and 256 at level 1. From 65792, a multiple of 256, it equals the old width at
        // level 0, so no stored leaf hash may be read.
        EXPECT_GE(r.first, old_width / kTileWidth * kTileWidth)
            << "level " << r.level << " read from " << r.first;
      }
    }
    grown.GrowTo(n);
    roots[n] = grown.log.root();
    ASSERT_EQ(roots[n], naive::Mth(grown.leaves, 0, n)) << n;
  }
  // 65 536 leaves: 256 full level-0 tiles, one full level-1 tile, and a
  // level-2 tile of width 1 holding the root.
  EXPECT_EQ(grown.log.ReadTile(2, 0, 1).value(), roots[65536]);
  for (auto [n, root] : roots) {
    TileHashReader hashes(grown.log, n);
    // The explicit types give the list a single element type. Indices 255 and 256 lie on either
    // side of a tile boundary, and 65535 is skipped for the smallest size.
    for (uint64_t i : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{65535}, n - 1}) {
      if (i >= n) continue;
      std::vector<Hash> proof = InclusionProof(i, n, hashes).value();
      EXPECT_EQ(proof, naive::Path(grown.leaves, i, 0, n)) << i << " in " << n;
      EXPECT_TRUE(VerifyInclusion(i, n, grown.leaves[i], proof, root).has_value());
    }
    for (auto [m, old_root] : roots) {
      if (m > n) break;
      std::vector<Hash> proof = ConsistencyProof(m, n, hashes).value();
      EXPECT_TRUE(VerifyConsistency(m, n, old_root, root, proof).has_value()) << m << " to " << n;
      // The proof is empty when m equals n, and back() on an empty vector is undefined.
      if (!proof.empty()) {
        proof.back() = Flip(proof.back());
        EXPECT_FALSE(VerifyConsistency(m, n, old_root, root, proof).has_value());
      }
    }
  }
}

// A LogReader whose tiles are damaged on purpose.
class DamagedReader final : public LogReader {
 public:
  Result<std::string> LatestCheckpoint() override { return NotFoundError("none"); }
  Result<std::string> ReadTile(int, uint64_t, uint32_t width) override {
    // Width 3 plays the missing tile; any other width gets a tile one byte short, so its last hash
    // is incomplete.
    if (width == 3) return NotFoundError("not stored");
    return std::string(width * kHashSize - 1, 'h');
  }
  Result<std::string> ReadEntryBundle(uint64_t, uint32_t) override { return NotFoundError("none"); }
};

TEST(TileHashReaderTest, MissingOrShortTilesAreInternalErrorsAndRangesAreChecked) {
  DamagedReader damaged;
  // Three leaves make the reader ask for a tile of width 3. Its not-found error must turn into an
  // internal one, because a log of that size has to hold that tile.
  TileHashReader missing(damaged, 3);
  EXPECT_EQ(missing.ReadHashes(0, 0, 1).error().code, ErrorCode::kInternal);
  TileHashReader short_tile(damaged, 300);
  EXPECT_EQ(short_tile.ReadHashes(0, 0, 1).error().code, ErrorCode::kInternal);
  // 299 + 2 goes one past the 300 leaves. Every tile here is damaged, so getting kInvalidArgument
  // and not kInternal shows that the range is checked first.
  EXPECT_EQ(short_tile.ReadHashes(0, 299, 2).error().code, ErrorCode::kInvalidArgument);
  // 300 leaves complete only one level-0 tile, so level 1 has a single hash, at index 0.
  EXPECT_EQ(short_tile.ReadHashes(1, 1, 1).error().code, ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace pm::tlog
