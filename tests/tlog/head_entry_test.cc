// Head entries over the in-memory store: a head takes one sequence number
// through the claim path, so covering numbers stay exact; the same head
// noted again adds nothing; a claim that lands below the walk is claimed
// again above it, and published.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_world.h"

namespace pm::tlog::testing {
namespace {

const std::string kRoot(32, '\x5a');

// The published entries, parsed.
std::vector<LogEntry> Published(World& w) {
  const MemoryDatabase::Data d = w.db.Copy();
  std::vector<LogEntry> out;
  for (const auto& [index, entry] : d.entries) {
    if (!d.state || index >= d.state->size) break;
    auto e = ParseEntry(entry.second);
    EXPECT_TRUE(e) << entry.second;
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(HeadEntryTest, AHeadTakesOneNumberAndIsNotedOnceWhileItStands) {
  World w;
  Process& a = w.Start("A");
  ASSERT_TRUE(a.Create("a"));
  ASSERT_EQ(a.log->IntegrateOnce(), 1u);

  EXPECT_EQ(a.log->NoteHead(1, kRoot, 1), true);
  EXPECT_EQ(a.log->NoteHead(1, kRoot, 1), false);  // asked for again: nothing more
  records::DataPoint b = Point("b");
  auto written = a.log->Create(b);
  a.log->FlushReleases();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->log_covering_size, 3u);  // the head took entry 1
  ASSERT_EQ(a.log->IntegrateOnce(), 2u);

  const std::vector<LogEntry> entries = Published(w);
  ASSERT_EQ(entries.size(), 3u);
  const LogEntry& head = entries[1];
  EXPECT_EQ(head.kind, EntryKind::kHead);
  EXPECT_EQ(head.version, 2);
  EXPECT_EQ(head.seq, 2u);
  EXPECT_EQ(head.tree_size, 1u);
  EXPECT_EQ(head.root, kRoot);
  EXPECT_EQ(head.log_size, 1u);
  EXPECT_FALSE(head.id || head.oid || head.after || head.leaf);
  EXPECT_EQ(Describe(entries[2]), "create b");

  // Another tree is noted again.
  EXPECT_EQ(a.log->NoteHead(2, kRoot, 3), true);
  ASSERT_EQ(a.log->IntegrateOnce(), 1u);
  EXPECT_EQ(Published(w).back().tree_size, 2u);
}

TEST(HeadEntryTest, AClaimBelowTheWalkIsClaimedAgainAbove) {
  World w;
  Process& a = w.Start("A");
  Process& b = w.Start("B");
  ASSERT_TRUE(a.Create("a"));  // A's claims go on from number 1
  ASSERT_TRUE(b.Create("b"));
  ASSERT_TRUE(b.Create("c"));
  ASSERT_EQ(b.log->IntegrateOnce(), 3u);  // numbers 1 to 3 walked and removed

  // A's next claim tries number 2 first, free again below the walk.
  EXPECT_EQ(a.log->NoteHead(3, kRoot, 3), true);
  ASSERT_EQ(b.log->IntegrateOnce(), 1u);
  const std::vector<LogEntry> entries = Published(w);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].kind, EntryKind::kHead);
  EXPECT_EQ(entries[3].seq, 4u);
  EXPECT_EQ(w.db.Copy().intents.size(), 0u);  // the one below went with the walked
}

}  // namespace
}  // namespace pm::tlog::testing
