#include "verify/change_search.h"

namespace pm::verify {
namespace {

using tlog::EntryKind;

// Whether e changed id's record: wrote, replaced or removed it. A replace
// that moved a record ("to") changed both ids.
bool ChangesId(const tlog::LogEntry& e, const std::string& id) {
  return e.id == id || e.to == id;
}

// Whether e left id a record: a create of it, a record the store held when
// the log started (a baseline), a replace that stayed at it, a move to it.
bool WritesRecord(const tlog::LogEntry& e, const std::string& id) {
  if (e.kind == EntryKind::kCreate || e.kind == EntryKind::kBaseline) return e.id == id;
  if (e.kind != EntryKind::kReplace) return false;
  return e.to.value_or(e.id.value_or("")) == id;
}

// The earlier of two optional entries by index.
const std::optional<IndexedEntry>& Earlier(const std::optional<IndexedEntry>& a,
                                           const std::optional<IndexedEntry>& b) {
  if (!a) return b;
  if (!b) return a;
  return a->index < b->index ? a : b;
}

}  // namespace

bool RemovesRecord(const tlog::LogEntry& entry, const std::string& id) {
  return !WritesRecord(entry, id);
}

bool ChangeSearch::Feed(uint64_t index, const tlog::LogEntry& e) {
  if (found_) return true;
  if (e.kind == EntryKind::kVoid) {
    voided_.emplace(e.id, e.seq);
    return false;
  }
  if (voided_.contains({e.id, e.seq})) return false;
  if (e.kind == EntryKind::kDrop) {
    first_drop_ = IndexedEntry{index, e};
    return false;
  }
  if (!ChangesId(e, query_.id)) return false;
  if (!query_.after) {
    // The latest change of the id, unless a drop after it took the record
    // it left.
    if (WritesRecord(e, query_.id) && first_drop_) {
      found_ = FoundChange{*first_drop_, std::nullopt};
    } else {
      found_ = FoundChange{IndexedEntry{index, e}, std::nullopt};
    }
    return true;
  }
  if (WritesRecord(e, query_.id) && e.after == query_.after) {
    found_ = FoundChange{IndexedEntry{index, e}, Earlier(next_change_, first_drop_)};
    return true;
  }
  next_change_ = IndexedEntry{index, e};
  return false;
}

}  // namespace pm::verify
