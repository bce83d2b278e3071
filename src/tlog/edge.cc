/*
 * Holds the hashes and entry bytes at a tree's right edge in memory. Load fills them from a
 * reader, ReadHashes answers from them, and Advance replaces what an integration rewrote. They
 * share one rule: a level is in the map only while its last tile is partial, so a missing level
 * means a full edge there.
 */
#include "tlog/edge.h"

namespace pm::tlog {

Result<TreeEdge> TreeEdge::Load(LogReader& reader, uint64_t size) {
  TreeEdge edge;
  edge.size_ = size;
  for (int level = 0; level <= kMaxTileLevel && LevelWidth(level, size) > 0; ++level) {
    const uint32_t width = PartialTileWidth(level, size);
    // With 256 hashes to a tile, size 512 has no partial tile at level 0 but one of width 2 at
    // level 1.
    if (width == 0) continue;
    const uint64_t index = LevelWidth(level, size) / kTileWidth;
    Result<std::string> bytes = reader.ReadTile(level, index, width);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != width * kHashSize) {
      return InternalError("tile " + TilePath(level, index, width) + " holds " +
                           std::to_string(bytes->size()) + " bytes");
    }
    std::vector<Hash>& hashes = edge.partial_[level];
    for (uint32_t i = 0; i < width; ++i) hashes.push_back(bytes->substr(i * kHashSize, kHashSize));
  }
  if (const uint32_t width = PartialTileWidth(0, size); width != 0) {
    Result<std::string> bundle = reader.ReadEntryBundle(size / kTileWidth, width);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    edge.bundle_ = std::move(*bundle);
  }
  return edge;
}

Result<std::vector<Hash>> TreeEdge::ReadHashes(int level, uint64_t first_index, uint64_t count) {
  const uint64_t width = LevelWidth(level, size_);
  // Compared by subtraction, since first_index + count could overflow.
  if (first_index > width || count > width - first_index) {
    return InvalidArgumentError("hashes " + std::to_string(first_index) + "+" +
                                std::to_string(count) + " of level " + std::to_string(level) +
                                " are beyond the tree");
  }
  // The index where the partial tile begins: a level 600 wide gives 512, so hash 515 is element 3
  // of those kept.
  const uint64_t start = width / kTileWidth * kTileWidth;
  auto it = partial_.find(level);
  if (count == 0) return std::vector<Hash>();
  if (it == partial_.end() || first_index < start) {
    return InternalError("hashes left of the right edge of level " + std::to_string(level) +
                         " are not kept");
  }
  auto begin = it->second.begin() + static_cast<ptrdiff_t>(first_index - start);
  return std::vector<Hash>(begin, begin + static_cast<ptrdiff_t>(count));
}

void TreeEdge::Advance(const Integration& integration, const std::vector<TileWrite>& bundles) {
  // Nothing was appended, so the tiles and the bundle stand.
  if (integration.new_size == size_) return;
  size_ = integration.new_size;
  // Tiles come in level order, each level's rightmost last: that one is the
  // level's new partial tile, or full and the level has none. A level the
  // appender did not write gained no hash and keeps its partial tile.
  for (const TileWrite& t : integration.tiles) {
    const int level = t.address.level;
    if (t.address.width == kTileWidth) {
      partial_.erase(level);
      continue;
    }
    std::vector<Hash>& hashes = partial_[level];
    hashes.clear();
    for (size_t i = 0; i < t.bytes.size(); i += kHashSize) hashes.push_back(t.bytes.substr(i, kHashSize));
  }
  if (bundles.empty()) return;
  const TileWrite& last = bundles.back();
  // A full last bundle leaves nothing partial; the next entry begins a new one.
  bundle_ = last.address.width == kTileWidth ? std::string() : last.bytes;
}

}  // namespace pm::tlog
