/*
 * Replays log entries in index order into the set of records the store should hold, and derives a
 * Merkle map from it on demand. Records are kept by ObjectId and grouped by header id, and Add and
 * Remove change both tables together. They only mark the ids they touch as dirty; Map later brings
 * the tree up to date with those. Records and the dirty list point into the id table, so its
 * elements must stay in place, and an emptied slot remains until Map or a drop clears it.
 */
#include "tlog/store_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/hex.h"

namespace pm::tlog {
namespace {

// Copies exactly N bytes, so the caller must have checked the length first.
template <size_t N>
std::array<uint8_t, N> Raw(std::string_view bytes) {
  std::array<uint8_t, N> r{};
  std::memcpy(r.data(), bytes.data(), N);
  return r;
}

std::string_view View(const DigestBytes& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string Where(uint64_t index, const LogEntry& e) {
  return "entry " + std::to_string(index) + " (" + std::string(EntryKindName(e.kind)) + ", seq " +
         std::to_string(e.seq) + ")";
}

}  // namespace

size_t StoreState::OidHash::operator()(const ObjectIdBytes& oid) const noexcept {
  // An ObjectId's last bytes are a counter and its first a time: the two
  // ends mixed spread both.
  uint64_t a = 0, b = 0;
  // The two reads cover bytes 0 to 7 and 4 to 11, overlapping in the middle, so all 12 bytes take
  // part.
  std::memcpy(&a, oid.data(), 8);
  std::memcpy(&b, oid.data() + 4, 8);
  return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15u)) * 0xff51afd7ed558ccdu);
}

StoreState::StoreState() = default;
StoreState::~StoreState() = default;
StoreState::StoreState(StoreState&&) noexcept = default;
StoreState& StoreState::operator=(StoreState&&) noexcept = default;

Status StoreState::Apply(uint64_t index, const LogEntry& entry) {
  // Entries must come without gaps or repeats: after 5 applied, only index 5 is accepted.
  if (index != size_) {
    return InternalError(Where(index, entry) + " comes after " + std::to_string(size_) +
                         " entries applied");
  }
  const EntryKind kind = entry.kind;
  // A number that took no change, or a head: nobody's change.
  if (kind == EntryKind::kVoid || kind == EntryKind::kHead) {
    // The entry still counts, or the next index would be refused.
    ++size_;
    return {};
  }
  if (kind == EntryKind::kDrop) {
    // All three go together, since records and the dirty list point into ids_. size_ goes on
    // counting, because a drop empties the store and not the log.
    records_.clear();
    ids_.clear();
    dirty_.clear();
    held_ids_ = 0;
    map_ = merkle::Map();
    ++size_;
    return {};
  }
  // A create, replace or delete names its record by ObjectId: version 1
  // entries do not, so no state follows from them.
  if (!entry.oid) return InternalError(Where(index, entry) + " names no ObjectId");
  if (!entry.id) return InternalError(Where(index, entry) + " names no header id");
  auto oid_bytes = codec::HexDecode(*entry.oid);
  if (!oid_bytes || oid_bytes->size() != 12) {
    return InternalError(Where(index, entry) + " has an ObjectId that is not 24 hex digits");
  }
  const ObjectIdBytes oid = Raw<12>(*oid_bytes);
  auto held = records_.find(oid);
  // A baseline records a point the store held when the log started: a
  // create's members, a create's effect.
  if (kind == EntryKind::kCreate || kind == EntryKind::kBaseline) {
    if (held != records_.end()) {
      return InternalError(Where(index, entry) + " creates " + *entry.oid + ", held already");
    }
    if (auto st = Add(index, oid, *entry.id, entry); !st) return st;
    ++size_;
    return {};
  }
  // A replace or delete: of the record the state holds under id, as it is.
  if (held == records_.end() || *held->second.header_id != *entry.id) {
    return InternalError(Where(index, entry) + " changes " + *entry.oid + ", not held under its id");
  }
  // The entry's before digest must equal the held one, which chains each change to the record as
  // the previous entries left it.
  if (!entry.before || entry.before->size() != 32 || View(held->second.digest) != *entry.before) {
    return InternalError(Where(index, entry) + " changes " + *entry.oid +
                         " from another record than the one held");
  }
  if (kind == EntryKind::kReplace) {
    // Checked before anything changes, so that a refusal leaves the state.
    if (!entry.after || !entry.leaf || !entry.created) {
      return InternalError(Where(index, entry) + " lacks its record's digest, leaf or instant");
    }
    Remove(oid);
    // With a to the record moves to another header id: Remove marks the old id dirty and Add the
    // new one. Without it the record stays under its id.
    if (auto st = Add(index, oid, entry.to ? *entry.to : *entry.id, entry); !st) return st;
  } else {
    Remove(oid);
  }
  ++size_;
  return {};
}

// Text that does not parse gives an invalid-argument error and leaves the state alone, while an
// entry that does not fit the state gives Apply's internal error.
Status StoreState::ApplyText(uint64_t index, std::string_view text) {
  auto entry = ParseEntry(text);
  if (!entry) {
    return InvalidArgumentError("entry " + std::to_string(index) + ": " + entry.error().message);
  }
  return Apply(index, *entry);
}

Status StoreState::Add(uint64_t index, const ObjectIdBytes& oid, const std::string& header_id,
                       const LogEntry& entry) {
  if (!entry.after || entry.after->size() != 32 || !entry.leaf || entry.leaf->size() != 32 ||
      !entry.created) {
    return InternalError(Where(index, entry) + " lacks its record's digest, leaf or instant");
  }
  auto slot = ids_.try_emplace(header_id).first;
  std::vector<ObjectIdBytes>& oids = slot->second.oids;
  // held_ids_ counts the ids with at least one record, so it rises just before an id's first
  // ObjectId goes in. It can be below ids_.size(), which includes emptied slots.
  if (oids.empty()) ++held_ids_;
  // Keeps the list sorted, as Remove's binary search and the map's build need.
  oids.insert(std::upper_bound(oids.begin(), oids.end(), oid), oid);
  // The record points to the key in ids_ instead of copying the header id, so the slot must
  // outlive it.
  records_.emplace(oid, Held{&slot->first, *entry.created, Raw<32>(*entry.after),
                             Raw<32>(*entry.leaf)});
  MarkDirty(*slot);
  return {};
}

void StoreState::MarkDirty(std::pair<const std::string, IdSlot>& slot) {
  // The flag keeps a slot from entering dirty_ twice; Map may erase the slot at its first visit,
  // and a second pointer to it would dangle.
  if (slot.second.dirty) return;
  slot.second.dirty = true;
  dirty_.push_back(&slot);
}

// The ObjectId must be held: neither lookup is checked here, and Apply has made sure of it before.
void StoreState::Remove(const ObjectIdBytes& oid) {
  auto held = records_.find(oid);
  auto slot = ids_.find(*held->second.header_id);
  std::vector<ObjectIdBytes>& oids = slot->second.oids;
  oids.erase(std::lower_bound(oids.begin(), oids.end(), oid));
  if (oids.empty()) --held_ids_;
  records_.erase(held);
  // The slot is kept even when its list is now empty, so that Map still learns that the id
  // changed.
  MarkDirty(*slot);
}

std::optional<StoreState::Record> StoreState::Find(const ObjectIdBytes& oid) const {
  auto held = records_.find(oid);
  if (held == records_.end()) return std::nullopt;
  const Held& h = held->second;
  return Record{*h.header_id, h.created, h.digest, h.leaf};
}

std::vector<ObjectIdBytes> StoreState::ObjectIdsOf(std::string_view header_id) const {
  auto slot = ids_.find(std::string(header_id));
  // An unknown id and one whose last record was removed both give an empty list.
  if (slot == ids_.end()) return {};
  return slot->second.oids;
}

void StoreState::ForEachRecord(
    const std::function<void(const ObjectIdBytes&, const Record&)>& visit) const {
  for (const auto& [oid, h] : records_) visit(oid, Record{*h.header_id, h.created, h.digest, h.leaf});
}

std::vector<merkle::MapEntry> StoreState::MapEntriesOf(const IdSlot& slot) const {
  std::vector<merkle::MapEntry> entries;
  entries.reserve(slot.oids.size());
  for (const ObjectIdBytes& oid : slot.oids) {
    entries.push_back(merkle::MapEntry{oid, records_.at(oid).digest});
  }
  return entries;
}

// Gives a reference to the state's own map, so a later Map call or an applied drop can change what
// the caller sees. threads matters only when the map is built anew.
const merkle::Map& StoreState::Map(unsigned threads) {
  if (dirty_.empty()) return map_;
  bool built = false;
  // With 3 dirty ids and 1000 in the map, each of the 3 is set singly; with 500 dirty and an empty
  // map, the whole is built at once.
  if (dirty_.size() > map_.size()) {
    std::vector<merkle::Map::Item> items;
    items.reserve(held_ids_);
    for (const auto& [id, slot] : ids_) {
      if (!slot.oids.empty()) items.emplace_back(id, MapEntriesOf(slot));
    }
    // The ids and their sorted lists are the state's own: Build's refusals
    // (an id twice, a list out of order) cannot happen.
    if (auto fresh = merkle::Map::Build(std::move(items), threads)) {
      map_ = std::move(*fresh);
      built = true;
    }
  }
  for (auto* slot : dirty_) {
    slot->second.dirty = false;
    // After a build the map already has these changes; otherwise, or if the build gave an error,
    // each dirty id is set here.
    if (!built) (void)map_.Set(slot->first, MapEntriesOf(slot->second));
    // Emptied slots are erased last, once their key and list have been used.
    if (slot->second.oids.empty()) ids_.erase(ids_.find(slot->first));
  }
  dirty_.clear();
  return map_;
}

}  // namespace pm::tlog
