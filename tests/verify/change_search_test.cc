// Which entry answers "the latest change of this id" and "this record, and
// what became of it", over short histories with drops, moves and voids.
#include "verify/change_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "merkle/sha256.h"

namespace pm::verify {
namespace {

using tlog::EntryKind;

// Checks a search that is fed a log's entries newest first and settles on one change and, when
// asked for a record by digest, the entry that ended it. The builders below make entries that
// differ only in kind, ids, seq and resulting digest, and small record numbers stand for distinct
// contents, so equal numbers mean equal digests. Each table row is a whole history with the
// indexes expected from it.
tlog::Hash D(int n) { return merkle::Sha256("record " + std::to_string(n)); }

// The fifth field, the digest of the record before the change, stays empty even for replaces and
// deletes, so the search has to link a record to its end by id and order alone.
tlog::LogEntry E(EntryKind kind, std::optional<std::string> id, std::optional<std::string> to,
                 uint64_t seq, std::optional<tlog::Hash> after) {
  return {kind, std::move(id), std::move(to), seq, std::nullopt, std::move(after), std::nullopt,
          "2026-01-02T03:04:05Z"};
}

tlog::LogEntry Create(const std::string& id, uint64_t seq, int record) {
  return E(EntryKind::kCreate, id, std::nullopt, seq, D(record));
}
tlog::LogEntry Baseline(const std::string& id, uint64_t seq, int record) {
  return E(EntryKind::kBaseline, id, std::nullopt, seq, D(record));
}
tlog::LogEntry Replace(const std::string& id, uint64_t seq, int record) {
  return E(EntryKind::kReplace, id, std::nullopt, seq, D(record));
}
// A move is a replace with a second id; the digest is that of the record as it stands under the
// new id.
tlog::LogEntry Move(const std::string& id, const std::string& to, uint64_t seq, int record) {
  return E(EntryKind::kReplace, id, to, seq, D(record));
}
tlog::LogEntry Delete(const std::string& id, uint64_t seq) {
  return E(EntryKind::kDelete, id, std::nullopt, seq, std::nullopt);
}
tlog::LogEntry Drop(uint64_t seq) { return E(EntryKind::kDrop, std::nullopt, std::nullopt, seq, std::nullopt); }
// Here seq is that of the entry being voided, not the void's own place: Void("x", 1) stands at
// index 2 and cancels the replace at 1.
tlog::LogEntry Void(const std::string& id, uint64_t seq) {
  return E(EntryKind::kVoid, id, std::nullopt, seq, std::nullopt);
}

TEST(ChangeSearchTest, TheChangeAndWhatEndedItAreSettledFromTheNewestBack) {
  const struct {
    const char* what;
    std::vector<tlog::LogEntry> log;  // oldest first; entry i at index i
    // Without a digest the query asks for the id's latest change, which may be a delete or a drop.
    ChangeQuery query;
    std::optional<uint64_t> found;  // nullopt: not found
    // Stays empty for a current record and in the rows that ask without a digest.
    std::optional<uint64_t> ended_by;
  } cases[] = {
      {"a drop took the latest record", {Create("x", 0, 1), Drop(1)}, {"x", std::nullopt}, 1, {}},
      {"a drop after a delete changed nothing of it", {Create("x", 0, 1), Delete("x", 1), Drop(2)},
       {"x", std::nullopt}, 1, {}},
      {"created after a drop", {Drop(0), Create("x", 1, 1)}, {"x", std::nullopt}, 1, {}},
      {"a drop is no change of an id never written", {Create("y", 0, 1), Drop(1)},
       {"x", std::nullopt}, std::nullopt, {}},
      {"a voided replace is no change", {Create("x", 0, 1), Replace("x", 1, 2), Void("x", 1)},
       {"x", std::nullopt}, 0, {}},
      {"a record a voided replace would have superseded",
       {Create("x", 0, 1), Replace("x", 1, 2), Void("x", 1)}, {"x", D(1)}, 0, {}},
      {"the record of a voided replace", {Create("x", 0, 1), Replace("x", 1, 2), Void("x", 1)},
       {"x", D(2)}, std::nullopt, {}},
      {"the same record written again is current", {Create("x", 0, 1), Drop(1), Create("x", 2, 1)},
       {"x", D(1)}, 2, {}},
      {"a record moved away", {Create("x", 0, 1), Move("x", "y", 1, 2)}, {"x", D(1)}, 0, 1},
      {"the moved record under its new id", {Create("x", 0, 1), Move("x", "y", 1, 2)},
       {"y", D(2)}, 1, {}},
      {"the move is the old id's latest change", {Create("x", 0, 1), Move("x", "y", 1, 2)},
       {"x", std::nullopt}, 1, {}},
      {"a drop came before a later change", {Create("x", 0, 1), Drop(1), Create("x", 2, 3)},
       {"x", D(1)}, 0, 1},
      {"replaced, then deleted: the first end counts",
       {Create("x", 0, 1), Replace("x", 1, 2), Delete("x", 2)}, {"x", D(1)}, 0, 1},
      {"a record first seen in the baseline", {Baseline("x", 0, 1), Baseline("y", 1, 2)},
       {"x", D(1)}, 0, {}},
      {"a baseline record replaced later", {Baseline("x", 0, 1), Replace("x", 1, 2)}, {"x", D(1)},
       0, 1},
      {"the baseline is the latest change", {Baseline("x", 0, 1), Create("y", 1, 2)},
       {"x", std::nullopt}, 0, {}},
      {"a drop took the baseline's record", {Baseline("x", 0, 1), Drop(1)}, {"x", std::nullopt}, 1,
       {}},
      {"other ids pass by", {Create("x", 0, 1), Create("y", 1, 2), Delete("y", 2)}, {"x", D(1)}, 0,
       {}},
  };
  for (const auto& c : cases) {
    ChangeSearch search(c.query);
    // Testing before decrementing lets the unsigned index reach 0 without wrapping. For create 0,
    // replace 1, delete 2, the delete is fed first, yet the replace must replace it as the end,
    // being nearer the record.
    for (size_t i = c.log.size(); i-- > 0;) {
      if (search.Feed(i, c.log[i])) break;
    }
    const std::optional<FoundChange>& f = search.found();
    // Must be fatal: the lines below dereference both optionals once one is known to be set.
    ASSERT_EQ(f.has_value(), c.found.has_value()) << c.what;
    if (!f) continue;
    EXPECT_EQ(f->change.index, *c.found) << c.what;
    EXPECT_EQ(f->change.entry, c.log[*c.found]) << c.what;
    // Catches an end reported for a current record as well as one that is missed.
    ASSERT_EQ(f->ended_by.has_value(), c.ended_by.has_value()) << c.what;
    if (f->ended_by) {
      EXPECT_EQ(f->ended_by->index, *c.ended_by) << c.what;
    }
  }
}

}  // namespace
}  // namespace pm::verify
