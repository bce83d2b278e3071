// StoreState: the store as the log says it is, derived from the entries
// alone, in index order (docs/log.md, "Replaying the log"): for every data
// point its ObjectId, header id, creation instant, record digest and tree
// leaf, and for every header id the ObjectIds held under it. It keeps the
// map of the store (merkle/map.h) in step: each header id an entry touched
// is set in the map again from what the state holds under it, when the map
// is next asked for.
//
// Compact: one hash-table node per data point (ObjectId, a pointer to its
// header id, the instant and the two hashes as raw bytes) and one per header
// id (the id and its ObjectIds): at 1 000 000 records of one id each, 306 MiB
// (321 bytes a record), and the map 271 MiB more; the replay of their
// entries' texts takes 4 s and the map's build 15 s on 4 threads
// (bench/store_state_bench.cc).
//
// Not for use by several threads at once: its owner serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "merkle/map.h"
#include "tlog/entry.h"

namespace pm::tlog {

using ObjectIdBytes = std::array<uint8_t, 12>;
using DigestBytes = std::array<uint8_t, 32>;

class StoreState {
 public:
  // What the log says the store holds of one data point.
  struct Record {
    std::string_view header_id;
    int64_t created = 0;
    DigestBytes digest{};  // the record digest (the entry's after)
    DigestBytes leaf{};    // the integrity tree's leaf
  };

  StoreState();
  ~StoreState();
  StoreState(StoreState&&) noexcept;
  StoreState& operator=(StoreState&&) noexcept;
  StoreState(const StoreState&) = delete;
  StoreState& operator=(const StoreState&) = delete;

  // Applies the entry at log index index, which must be size(). An entry
  // that contradicts the state (a create of an ObjectId held, a replace or
  // delete of one not held under its id or held with another digest than
  // its before), one of version 1 that changes a record (it names no
  // ObjectId), one lacking what its kind carries, or an index out of order
  // is kInternal naming the index, and leaves the state as it was.
  [[nodiscard]] Status Apply(uint64_t index, const LogEntry& entry);

  // The same from the entry's text (kInvalidArgument naming the index for
  // a text that is not an entry).
  [[nodiscard]] Status ApplyText(uint64_t index, std::string_view text);

  // The entries applied: the log size this state is of.
  uint64_t size() const { return size_; }
  size_t records() const { return records_.size(); }
  // The header ids that hold at least one record.
  size_t ids() const { return held_ids_; }

  std::optional<Record> Find(const ObjectIdBytes& oid) const;

  // The ObjectIds held under header_id, in increasing byte order.
  std::vector<ObjectIdBytes> ObjectIdsOf(std::string_view header_id) const;

  // Every data point, in no particular order.
  void ForEachRecord(const std::function<void(const ObjectIdBytes&, const Record&)>& visit) const;

  // The map of the store, brought up to date first: each header id changed
  // since the last call set again, or, when more ids changed than the map
  // holds (a replay from nothing), the map built anew on up to threads
  // threads.
  const merkle::Map& Map(unsigned threads = 1);

 private:
  struct OidHash {
    size_t operator()(const ObjectIdBytes& oid) const noexcept;  // noexcept: no hash kept per node
  };
  struct IdSlot {
    std::vector<ObjectIdBytes> oids;  // increasing
    bool dirty = false;               // listed in dirty_
  };
  struct Held {
    const std::string* header_id;  // the key of its node in ids_, stable while it is held
    int64_t created;
    DigestBytes digest;
    DigestBytes leaf;
  };

  [[nodiscard]] Status Add(uint64_t index, const ObjectIdBytes& oid, const std::string& header_id,
                           const LogEntry& entry);
  void Remove(const ObjectIdBytes& oid);
  void MarkDirty(std::pair<const std::string, IdSlot>& slot);
  std::vector<merkle::MapEntry> MapEntriesOf(const IdSlot& slot) const;

  std::unordered_map<ObjectIdBytes, Held, OidHash> records_;
  // An id left without records stays until the map has dropped it, so
  // that dirty_ never points at a node gone.
  std::unordered_map<std::string, IdSlot> ids_;
  std::vector<std::pair<const std::string, IdSlot>*> dirty_;  // ids whose map leaf is out of date
  size_t held_ids_ = 0;
  merkle::Map map_;
  uint64_t size_ = 0;
};

}  // namespace pm::tlog
