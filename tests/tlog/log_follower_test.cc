// LogFollower: the store kept at a log's checkpoints from checked bundles,
// in steps across bundle boundaries as from nothing; a bundle changed in
// the store is refused; a log that does not extend what was applied is
// followed from its first entry.
#include "tlog/log_follower.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tlog/entry.h"
#include "tlog/memory_log.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

std::string Oid(uint64_t n) {
  std::string hex = std::to_string(n);
  return std::string(24 - hex.size(), '0') + hex;
}

// Entry i of a log of creates, with a head entry every 100 and a delete of
// the record before every 7th.
std::string EntryText(uint64_t i, char salt = 'a') {
  LogEntry e;
  e.version = kEntryVersion;
  e.seq = i + 1;
  e.time = "2027-01-03T00:00:00Z";
  if (i % 100 == 99) {
    e.kind = EntryKind::kHead;
    e.tree_size = i;
    e.root = Hash(32, static_cast<char>(i % 251));
    e.log_size = i;
  } else if (i % 7 == 6 && (i - 1) % 100 != 99) {
    e.kind = EntryKind::kDelete;
    e.id = "r" + std::to_string(i - 1);
    e.oid = Oid(i - 1);
    e.created = static_cast<int64_t>(i - 1);
    e.before = Hash(32, salt);
    e.leaf = Hash(32, 'l');
  } else {
    e.kind = EntryKind::kCreate;
    e.id = "r" + std::to_string(i);
    e.oid = Oid(i);
    e.created = static_cast<int64_t>(i);
    e.after = Hash(32, salt);
    e.leaf = Hash(32, 'l');
  }
  return FormatEntry(e);
}

void Grow(MemoryLog& log, uint64_t size, char salt = 'a') {
  std::vector<std::string> batch;
  for (uint64_t i = log.size(); i < size; ++i) batch.push_back(EntryText(i, salt));
  ASSERT_TRUE(log.Append(batch).has_value());
}

Checkpoint At(const MemoryLog& log) { return Checkpoint{"example.com/log", log.size(), log.root(), {}}; }

std::map<std::string, int64_t> Held(const LogFollower& f) {
  std::map<std::string, int64_t> held;
  f.state().ForEachRecord([&](const ObjectIdBytes&, const StoreState::Record& r) {
    held[std::string(r.header_id)] = r.created;
  });
  return held;
}

// A MemoryLog read as stored, but for the bundles put in `forged`.
struct ForgingReader final : LogReader {
  explicit ForgingReader(MemoryLog& log) : log(log) {}
  Result<std::string> LatestCheckpoint() override { return log.LatestCheckpoint(); }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    return log.ReadTile(level, index, width);
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    ++bundles_read;
    if (EntriesPath(index, width) == missing) return NotFoundError("no " + missing);
    auto it = forged.find(EntriesPath(index, width));
    return it != forged.end() ? Result<std::string>(it->second) : log.ReadEntryBundle(index, width);
  }
  MemoryLog& log;
  std::map<std::string, std::string> forged;
  std::string missing;  // a bundle path answered as not found
  int bundles_read = 0;
};

TEST(LogFollowerTest, InStepsAsFromNothing) {
  MemoryLog log;
  LogFollower stepped;
  for (uint64_t size : {1, 5, 255, 256, 257, 300, 512, 700}) {
    Grow(log, size);
    ASSERT_TRUE(stepped.AdvanceTo(log, At(log))) << size;
    EXPECT_EQ(stepped.state().size(), size);
  }
  LogFollower whole;
  ASSERT_TRUE(whole.AdvanceTo(log, At(log)));
  EXPECT_EQ(Held(stepped), Held(whole));
  EXPECT_FALSE(Held(whole).contains("r5"));  // deleted at entry 6
  EXPECT_TRUE(Held(whole).contains("r4"));
  // The last head entry among the 700: entry 699.
  ASSERT_TRUE(stepped.last_head().has_value());
  EXPECT_EQ(stepped.last_head()->tree_size, 699u);
  EXPECT_EQ(stepped.last_head(), whole.last_head());
}

// A partial bundle read after the log grew past it is gone: the call fails,
// and the next one, at the newer checkpoint, goes on from the bundles
// already applied instead of from the first entry.
TEST(LogFollowerTest, AReadThatFailsLeavesWhatWasAppliedToGoOnFrom) {
  MemoryLog log;
  Grow(log, 600);
  ForgingReader reader(log);
  reader.missing = EntriesPath(2, 88);
  LogFollower f;
  Status st = f.AdvanceTo(reader, At(log));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(f.state().size(), 512u);
  reader.missing.clear();
  reader.bundles_read = 0;
  ASSERT_TRUE(f.AdvanceTo(reader, At(log)));
  EXPECT_EQ(reader.bundles_read, 1);
  EXPECT_EQ(f.state().size(), 600u);
}

TEST(LogFollowerTest, RefusesABundleChangedInTheStore) {
  MemoryLog log;
  Grow(log, 300);
  ForgingReader reader(log);
  std::string bundle = log.ReadEntryBundle(1, 44).value();
  bundle[bundle.size() - 5] ^= 1;  // inside the last entry's time
  reader.forged[EntriesPath(1, 44)] = bundle;
  LogFollower f;
  Status st = f.AdvanceTo(reader, At(log));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("tile/entries/001.p/44"), std::string::npos) << st.error().message;
  EXPECT_EQ(f.state().size(), 256u);  // the first bundle, checked, stays applied
}

TEST(LogFollowerTest, ALogThatDoesNotExtendWhatWasAppliedIsFollowedAfresh) {
  MemoryLog first, other;
  Grow(first, 260);
  LogFollower f;
  ASSERT_TRUE(f.AdvanceTo(first, At(first)));
  // Another history of the same and of a larger size: its records differ.
  Grow(other, 260, 'b');
  for (uint64_t size : {260, 270}) {
    if (size > other.size()) Grow(other, size, 'b');
    ASSERT_TRUE(f.AdvanceTo(other, At(other))) << size;
    LogFollower fresh;
    ASSERT_TRUE(fresh.AdvanceTo(other, At(other)));
    std::map<std::string, std::string> mine, theirs;
    for (auto [follower, out] : {std::pair{&f, &mine}, std::pair{&fresh, &theirs}}) {
      follower->state().ForEachRecord([&](const ObjectIdBytes&, const StoreState::Record& r) {
        (*out)[std::string(r.header_id)] = std::string(r.digest.begin(), r.digest.end());
      });
    }
    EXPECT_EQ(mine, theirs) << size;
    EXPECT_EQ(mine.begin()->second, std::string(32, 'b')) << size;
  }
}

}  // namespace
}  // namespace pm::tlog
