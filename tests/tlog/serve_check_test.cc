// What a process checks before it serves its log (tlog/serve_check.h),
// over a log of 300 entries (one full level-0 tile, one partial, a level-1
// tile above them) whose stored hashes can be changed one at a time, as a
// writer of the database would, leaving the tiles above as they were.
#include "tlog/serve_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "merkle/sha256.h"
#include "tlog/entry.h"
#include "tlog/memory_log.h"
#include "tlog/proof.h"
#include "tlog/reader.h"

namespace pm::tlog {
namespace {

// Checks a checkpoint, an inclusion proof and a consistency proof against hashes that are genuine
// or have one replaced, and compares what is refused. SetUp fills a memory log and takes its root
// as the checkpoint; a ChangedHashes over that log is then the hash source for the check and, in
// the proof test, for building the proof too. A check answers in two layers: the outer result says
// whether it could run, and the optional text inside it is the refusal, empty when there is none.
constexpr uint64_t kSize = 300;

// The stored hashes, with the level-0 hash at index changed.
class ChangedHashes final : public HashReader {
 public:
  ChangedHashes(LogReader& log, std::optional<uint64_t> changed)
      : stored_(log, kSize), changed_(changed) {}
  uint64_t TreeSize() const override { return kSize; }
  Result<std::vector<Hash>> ReadHashes(int level, uint64_t first, uint64_t count) override {
    Result<std::vector<Hash>> hashes = stored_.ReadHashes(level, first, count);
    // The changed index must fall in the range asked for: with 290 changed, a read of 44 hashes
    // from 256 gets position 34 replaced. A failed read is passed on as it is, and other levels
    // come back as stored.
    if (hashes && level == 0 && changed_ && *changed_ >= first && *changed_ < first + count) {
      (*hashes)[*changed_ - first] = merkle::Sha256("not the entry");
    }
    return hashes;
  }

 private:
  TileHashReader stored_;
  std::optional<uint64_t> changed_;
};

class ServeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> entries;
    for (uint64_t i = 0; i < kSize; ++i) {
      entries.push_back(FormatEntry(LogEntry{EntryKind::kCreate, "id-" + std::to_string(i),
                                             std::nullopt, i + 1, std::nullopt,
                                             merkle::Sha256(std::to_string(i)), std::nullopt,
                                             "2026-01-02T03:04:05Z"}));
    }
    ASSERT_TRUE(log_.Append(entries));
    // This root is that of the genuine entries. ChangedHashes alters only what is read, so a tree
    // rebuilt from a changed leaf cannot match it.
    latest_ = Checkpoint{"log.example/pm", kSize, log_.root(), {}};
  }

  SeenCheckpoint Seen(uint64_t size) {
    // The reader is opened at 300 even for a smaller size, so Seen(100) is the true root of the
    // first 100 entries, which latest_ extends.
    TileHashReader stored(log_, kSize);
    return SeenCheckpoint{size, TreeRoot(size, stored).value()};
  }

  MemoryLog log_;
  Checkpoint latest_;
};

TEST_F(ServeCheckTest, ACheckpointIsServedOnlyAtOrPastWhatWasSeenAndOverItsTiles) {
  const Hash other = merkle::Sha256("another tree");
  const struct {
    const char* name;
    std::optional<SeenCheckpoint> seen;
    Checkpoint checkpoint;
    std::optional<uint64_t> changed;  // a stored level-0 hash changed
    std::string refusal;              // "": served
  } cases[] = {
      {"the first one seen", std::nullopt, latest_, std::nullopt, ""},
      {"a larger one extending the one seen", Seen(100), latest_, std::nullopt, ""},
      {"the one seen again", Seen(kSize), latest_, 7, ""},  // its tiles were read before
      {"a smaller one", Seen(kSize), Checkpoint{"o", 100, Seen(100).root, {}}, std::nullopt,
       "holds the checkpoint of size 100, older than the one of size 300 this process served"},
      {"another root at the size seen", SeenCheckpoint{kSize, other}, latest_, std::nullopt,
       "holds a checkpoint of size 300 with another root"},
      {"a larger one of another history", SeenCheckpoint{100, other}, latest_, std::nullopt,
       "inconsistent with the one of size 100"},
      {"a larger one whose partial tile was changed", Seen(100), latest_, 290,
       "holds tiles whose tree of size 300 does not have the root of its checkpoint"},
      {"the first one seen over a changed partial tile", std::nullopt, latest_, 290,
       "does not have the root of its checkpoint"},
  };
  for (const auto& c : cases) {
    ChangedHashes stored(log_, c.changed);
    Result<Refusal> refusal = CheckpointRefusal(c.seen, c.checkpoint, stored);
    ASSERT_TRUE(refusal) << c.name << ": " << refusal.error().message;
    if (c.refusal.empty()) {
      EXPECT_FALSE(*refusal) << c.name << ": " << **refusal;
    } else {
      ASSERT_TRUE(*refusal) << c.name;
      EXPECT_NE((*refusal)->find(c.refusal), std::string::npos) << c.name << ": " << **refusal;
    }
  }
}

// A proof drawn from a changed hash never leads to the checkpoint's root,
// whatever size it is for; one that does not use it does.
TEST_F(ServeCheckTest, AProofThroughAChangedHashIsRefused) {
  const struct {
    const char* name;
    std::optional<uint64_t> changed;
    // The inclusion proof is of index in size, the consistency proof from old_size to size; both
    // are checked against the checkpoint of 300, even when size is 200.
    uint64_t index, old_size, size;
    bool refused;
  } cases[] = {
      {"genuine tiles, the latest size", std::nullopt, 5, 100, kSize, false},
      {"genuine tiles, an earlier size", std::nullopt, 5, 100, 200, false},
      {"a sibling inside the full tile", 7, 5, 100, kSize, true},
      {"the entry's own hash", 5, 5, 100, kSize, true},
      {"a sibling, at an earlier size", 7, 5, 100, 200, true},
      {"in the partial tile", 290, 280, 260, kSize, true},
      {"another tile than the proof's", 7, 280, 260, kSize, false},
  };
  for (const auto& c : cases) {
    ChangedHashes stored(log_, c.changed);
    // Entry 5's path holds the joint hash of 6 and 7, so a changed 7 spoils it. For 280,
    // everything below 256 is one stored hash above level 0, so a changed 7 goes unseen.
    Result<std::vector<Hash>> inclusion = InclusionProof(c.index, c.size, stored);
    ASSERT_TRUE(inclusion) << c.name;
    // No leaf hash is passed in, so the check depends on the reader for entry 5's own, which its
    // path does not contain.
    Result<Refusal> refused = InclusionRefusal(c.index, c.size, *inclusion, latest_, stored);
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().message;
    EXPECT_EQ(refused->has_value(), c.refused) << c.name << ": " << refused->value_or("");

    // The first 64 entries enter the proof from 100 as one hash, which covers both 5 and 7; from
    // 260, the hash over 288 to 299 covers 290.
    Result<std::vector<Hash>> consistency = ConsistencyProof(c.old_size, c.size, stored);
    ASSERT_TRUE(consistency) << c.name;
    refused = ConsistencyRefusal(c.old_size, c.size, *consistency, latest_, stored);
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().message;
    EXPECT_EQ(refused->has_value(), c.refused) << c.name << " (consistency): "
                                               << refused->value_or("");
  }
}

}  // namespace
}  // namespace pm::tlog
