// Map: the map of the store in memory, from each header id to the list of
// (ObjectId, record digest) the store holds under it, committed to by the
// root of the 256-level sparse Merkle tree of merkle/map_proof.h.
//
// Compact form: a node is kept only where the tree holds at least one key,
// and a subtree that holds exactly one key is kept as one short-cut leaf at
// its top, holding the hash that the full 256-level subtree below it has.
// Every kept node caches its hash, so roots and proofs are exactly those of
// the full tree, and an update rehashes one path. With n random keys the map
// keeps about 2.44 n nodes, never a node per level per key.
//
// Not for use by several threads at once: its owner serialises access.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "merkle/map_proof.h"
#include "merkle/sha256.h"

namespace pm::merkle {

struct MapNode;

class Map {
 public:
  using Item = std::pair<std::string, std::vector<MapEntry>>;  // header id, entries

  Map();
  ~Map();
  Map(Map&&) noexcept;
  Map& operator=(Map&&) noexcept;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The map of items, in any order. An id given twice with entries, or
  // entries not in strictly increasing ObjectId order, is an error; an id
  // with no entries is left out (the map holds no empty lists). Up to
  // threads threads hash disjoint subtrees at once: a build hashes about 240
  // times per id, since each lone key's leaf is folded up through the empty
  // levels beside it.
  [[nodiscard]] static Result<Map> Build(std::vector<Item> items, unsigned threads = 1);

  // Sets what the store holds under header_id; an empty list removes the id.
  // Entries out of order are refused and leave the map as it was.
  [[nodiscard]] Status Set(std::string_view header_id, std::vector<MapEntry> entries);

  // Removes header_id; true when the map held it.
  bool Remove(std::string_view header_id);

  // The entries under header_id, or null when the map does not hold it.
  const std::vector<MapEntry>* Find(std::string_view header_id) const;

  // The root of the full 256-level tree (MapEmptyHash(0) for an empty map).
  Hash Root() const;

  // Calls visit(key, entries) for every id held, in increasing key byte
  // order; the map keeps keys (SHA-256 of the id), not the ids themselves.
  void ForEach(const std::function<void(std::string_view key, const std::vector<MapEntry>& entries)>&
                   visit) const;

  // The number of ids held.
  size_t size() const { return size_; }

  // The proof for header_id under Root(): of inclusion when the map holds
  // it, else of absence.
  MapProof Prove(std::string_view header_id) const;

 private:
  std::unique_ptr<MapNode> root_;
  size_t size_ = 0;
};

}  // namespace pm::merkle
