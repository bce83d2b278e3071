// Which entry of the log is the change of one header id a client asks for,
// read from the newest entry back:
//
//   - without a record digest, the latest change of the id: its latest
//     create, baseline (a record the store held when the log started),
//     replace or delete, or a replace that moved a record to it
//     (named by its "to"); or, when that left the id a record, the first
//     drop after it, which removed that record;
//   - with a digest, the latest entry that wrote the id's record with that
//     digest as its "after", and what ended that record later, if anything:
//     the first change of the id after it, or the first drop, whichever
//     came first.
//
// A "void" entry takes back the earlier entry with its id and seq, which is
// then no change at all. The entries must be read from bundles checked
// against the checkpoint (tlog/bundle_check.h): the answer is only as good
// as what it is fed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tlog/entry.h"
#include "tlog/hash.h"

namespace pm::verify {

struct ChangeQuery {
  std::string id;
  std::optional<tlog::Hash> after;  // the record's SHA-256, when known
};

struct IndexedEntry {
  uint64_t index = 0;
  tlog::LogEntry entry;
};

struct FoundChange {
  IndexedEntry change;
  // With a digest: the later entry that superseded or removed that record;
  // absent while it is current.
  std::optional<IndexedEntry> ended_by;
};

class ChangeSearch {
 public:
  explicit ChangeSearch(ChangeQuery query) : query_(std::move(query)) {}

  // Takes the entry at index; entries come newest first, each once. Gives
  // true once the answer is settled and no older entry can change it.
  bool Feed(uint64_t index, const tlog::LogEntry& entry);

  // The answer, once settled; nullopt when the query's change is not among
  // the entries fed.
  const std::optional<FoundChange>& found() const { return found_; }

  const ChangeQuery& query() const { return query_; }

 private:
  ChangeQuery query_;
  std::set<std::pair<std::optional<std::string>, uint64_t>> voided_;  // (id, seq)
  std::optional<IndexedEntry> first_drop_;   // the oldest drop fed so far
  std::optional<IndexedEntry> next_change_;  // the oldest change of the id fed so far
  std::optional<FoundChange> found_;
};

// Whether the record that entry wrote under query id is gone after it (a
// delete, a move to another id, a drop) rather than replaced by another.
bool RemovesRecord(const tlog::LogEntry& entry, const std::string& id);

}  // namespace pm::verify
