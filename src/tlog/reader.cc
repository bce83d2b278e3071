/*
 * Turns a request for a run of hashes into reads of whole tiles and cuts the hashes out of them.
 * ReadHashes first checks the range against the level's width, then goes tile by tile, fetching
 * through the LogReader only what the cache lacks. The tree size is fixed at construction and
 * decides the width asked for at the right edge.
 */
#include "tlog/reader.h"

#include <map>
#include <utility>

namespace pm::tlog {

struct TileHashReader::Cache {
  std::map<std::pair<int, uint64_t>, std::string> tiles;  // by (level, index)
};

TileHashReader::TileHashReader(LogReader& reader, uint64_t size)
    : reader_(reader), size_(size), cache_(std::make_unique<Cache>()) {}

TileHashReader::~TileHashReader() = default;

Result<std::vector<Hash>> TileHashReader::ReadHashes(int level, uint64_t first_index,
                                                     uint64_t count) {
  const uint64_t width = LevelWidth(level, size_);
  // Compared by subtraction, since first_index + count could overflow.
  if (first_index > width || count > width - first_index) {
    return InvalidArgumentError("hashes " + std::to_string(first_index) + "+" +
                                std::to_string(count) + " of level " + std::to_string(level) +
                                " are beyond the tree of size " + std::to_string(size_));
  }
  std::vector<Hash> hashes;
  hashes.reserve(count);
  for (uint64_t i = first_index; i < first_index + count;) {
    const uint64_t tile = i / kTileWidth;
    // At size 70000, tile 273 of level 0 would end at 70144, so its partial width 112 is asked
    // for.
    const uint32_t tile_width =
        (tile + 1) * kTileWidth <= width ? kTileWidth : static_cast<uint32_t>(width % kTileWidth);
    // The slot is created before the read, so each failure below must erase it; otherwise the next
    // call would take the empty string for a cached tile.
    auto [it, fresh] = cache_->tiles.try_emplace({level, tile});
    if (fresh) {
      Result<std::string> bytes = reader_.ReadTile(level, tile, tile_width);
      if (!bytes) {
        cache_->tiles.erase(it);
        // The range was checked, so a tile not found means the store lacks part of this tree, not
        // that the caller asked wrongly.
        if (bytes.error().code == ErrorCode::kNotFound) {
          return InternalError("tile " + TilePath(level, tile, tile_width) + " is missing");
        }
        return std::unexpected(bytes.error());
      }
      if (bytes->size() != size_t{tile_width} * kHashSize) {
        cache_->tiles.erase(it);
        return InternalError("tile " + TilePath(level, tile, tile_width) + " holds " +
                             std::to_string(bytes->size()) + " bytes");
      }
      it->second = std::move(*bytes);
    }
    const uint64_t end = std::min(first_index + count, (tile + 1) * kTileWidth);
    for (; i < end; ++i) {
      hashes.push_back(it->second.substr((i % kTileWidth) * kHashSize, kHashSize));
    }
  }
  return hashes;
}

}  // namespace pm::tlog
