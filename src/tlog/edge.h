// The right edge of a tiled log: the partial tile of every level and the
// partial entry bundle of a tree of some size. It is all the appender reads
// (tlog/integrate.h) and all a root of that size needs, so an integrator
// that keeps it appends without reading stored tiles, whose lookups grow
// with the log. It moves along with each integration it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlog/hash.h"
#include "tlog/integrate.h"
#include "tlog/reader.h"

namespace pm::tlog {

class TreeEdge final : public HashReader {
 public:
  // The edge of the empty tree.
  TreeEdge() = default;

  // The edge of the tree of size leaves as reader stores it: its partial
  // tiles and partial bundle, read once. Errors are the reader's.
  [[nodiscard]] static Result<TreeEdge> Load(LogReader& reader, uint64_t size);

  uint64_t TreeSize() const override { return size_; }

  // Hashes inside the partial tiles only; kInternal for a range left of a
  // level's partial tile, kInvalidArgument past the tree.
  [[nodiscard]] Result<std::vector<Hash>> ReadHashes(int level, uint64_t first_index,
                                                     uint64_t count) override;

  // The partial bundle's bytes ("" when the size is a multiple of 256).
  const std::string& partial_bundle() const { return bundle_; }

  // Moves the edge to the tree integration made from this one, whose
  // entry bundles are bundles (tlog::BundleWrites). The caller gives an
  // integration of this edge's tree.
  void Advance(const Integration& integration, const std::vector<TileWrite>& bundles);

 private:
  uint64_t size_ = 0;
  std::map<int, std::vector<Hash>> partial_;  // by level: the partial tile's hashes
  std::string bundle_;
};

}  // namespace pm::tlog
