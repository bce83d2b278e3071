/*
 * Works out what an append to the tiled log has to write: changed hash tiles, the new root and
 * changed entry bundles. Integrate climbs from the leaves, joining each level's old partial tile
 * with its new hashes, and each tile that fills hands one hash to the level above. The edges
 * gathered on the way are then laid over the old tree by EdgeReader so that TreeRoot can read the
 * new tree before it is stored. BundleWrites does the matching work for the entries, on one level.
 * Both return the writes to the caller and store nothing.
 */
#include "tlog/integrate.h"

#include <map>
#include <string>

#include "tlog/entry.h"
#include "tlog/proof.h"

namespace pm::tlog {
namespace {

// The right edge of one level: its hashes from the start of the old
// rightmost tile on, old and new.
struct LevelEdge {
  // A multiple of kTileWidth, so that cutting edge into tiles from its start follows the real tile
  // boundaries.
  uint64_t first = 0;  // index of edge[0] at this level
  std::vector<Hash> edge;
};

// The new tree seen through the edges, the old tree to their left.
class EdgeReader final : public HashReader {
 public:
  // Keeps references to the old reader and the edges, so both must outlive this object.
  EdgeReader(HashReader& old, uint64_t size, const std::map<int, LevelEdge>& edges)
      : old_(old), size_(size), edges_(edges) {}

  uint64_t TreeSize() const override { return size_; }

  Result<std::vector<Hash>> ReadHashes(int level, uint64_t first_index, uint64_t count) override {
    auto it = edges_.find(level);
    // A level without an edge gained no hashes, and a range ending at or before first lies in
    // tiles the append left alone; the old tree answers both.
    if (it == edges_.end() || first_index + count <= it->second.first) {
      return old_.ReadHashes(level, first_index, count);
    }
    const LevelEdge& e = it->second;
    // The range must lie wholly inside the edge. One that begins left of it would need hashes from
    // two sources, and one past its end asks for hashes that do not exist.
    if (first_index < e.first || first_index + count > e.first + e.edge.size()) {
      return InternalError("a range straddles the edge of level " + std::to_string(level));
    }
    auto begin = e.edge.begin() + static_cast<ptrdiff_t>(first_index - e.first);
    return std::vector<Hash>(begin, begin + static_cast<ptrdiff_t>(count));
  }

 private:
  HashReader& old_;
  uint64_t size_;
  const std::map<int, LevelEdge>& edges_;
};

std::string Concatenate(std::span<const Hash> hashes) {
  std::string bytes;
  bytes.reserve(hashes.size() * kHashSize);
  for (const Hash& h : hashes) bytes.append(h);
  return bytes;
}

// MTH of one full tile's 256 hashes.
Hash TileRoot(std::span<const Hash> tile) {
  std::vector<Hash> row(tile.begin(), tile.end());
  for (size_t count = row.size(); count > 1; count /= 2) {
    // Halving in place works because row[i] is written from positions 2i and 2i + 1, which no
    // later step of the same pass needs. The count must be a power of two, as a full tile's 256
    // is; an odd count would drop a hash.
    for (size_t i = 0; i < count / 2; ++i) row[i] = NodeHash(row[2 * i], row[2 * i + 1]);
  }
  return row[0];
}

}  // namespace

Result<Integration> Integrate(HashReader& old, std::span<const Hash> leaf_hashes) {
  const uint64_t old_size = old.TreeSize();
  // Compares by subtraction, since the sum itself could wrap around.
  if (leaf_hashes.size() > UINT64_MAX - old_size) return InvalidArgumentError("the log is full");
  const uint64_t new_size = old_size + leaf_hashes.size();
  Integration result;
  result.new_size = new_size;
  std::map<int, LevelEdge> edges;
  std::vector<Hash> fresh(leaf_hashes.begin(), leaf_hashes.end());  // new hashes of this level
  // Stops at the first level where no tile filled. With no leaves at all the loop is skipped, no
  // tile is written and the root is computed from the old tree.
  for (int level = 0; !fresh.empty(); ++level) {
    for (const Hash& h : fresh) {
      if (h.size() != kHashSize) return InvalidArgumentError("a leaf hash is not 32 bytes");
    }
    const uint64_t old_width = LevelWidth(level, old_size);
    LevelEdge& e = edges[level];
    // With 256-wide tiles, an old width of 300 gives first = 256 and 44 hashes to read back; an
    // old width of 512 gives first = 512 and nothing to read.
    e.first = old_width / kTileWidth * kTileWidth;
    if (old_width > e.first) {
      Result<std::vector<Hash>> partial = old.ReadHashes(level, e.first, old_width - e.first);
      if (!partial) return std::unexpected(partial.error());
      e.edge = std::move(*partial);
    }
    e.edge.insert(e.edge.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    fresh.clear();
    // Every tile from the old rightmost one on changed; each full one among
    // them gives the level above a new hash.
    for (size_t start = 0; start < e.edge.size(); start += kTileWidth) {
      // Continuing from 44 old hashes, 250 fresh ones make an edge of 294: a full tile at index 1
      // and one of width 38 at index 2.
      size_t width = std::min<size_t>(kTileWidth, e.edge.size() - start);
      std::span<const Hash> tile(e.edge.data() + start, width);
      result.tiles.push_back(TileWrite{
          TileAddress{.entries = false,
                      .level = level,
                      .index = (e.first + start) / kTileWidth,
                      .width = static_cast<uint32_t>(width)},
          Concatenate(tile)});
      // The old rightmost tile was partial, so a tile that is full now had no hash in the level
      // above before. Partial tiles pass nothing up.
      if (width == kTileWidth) fresh.push_back(TileRoot(tile));
    }
  }
  EdgeReader reader(old, new_size, edges);
  Result<Hash> root = TreeRoot(new_size, reader);
  if (!root) return std::unexpected(root.error());
  result.root = std::move(*root);
  return result;
}

Result<std::vector<TileWrite>> BundleWrites(uint64_t old_size, std::string_view old_partial_bundle,
                                            std::span<const std::string> entries) {
  std::vector<TileWrite> writes;
  // Returns before the stored bundle is looked at, so an empty append succeeds whatever that
  // bundle holds.
  if (entries.empty()) return writes;
  Result<std::vector<std::string>> partial = ParseEntryBundle(old_partial_bundle);
  if (!partial) return InternalError("stored partial bundle: " + partial.error().message);
  // A wrong count would shift each new entry away from its index. For an old size of 600, the
  // bundle must hold 600 % 256 = 88 entries.
  if (partial->size() != old_size % kTileWidth) {
    return InternalError("stored partial bundle holds " + std::to_string(partial->size()) +
                         " entries, not " + std::to_string(old_size % kTileWidth));
  }
  std::vector<std::string> edge = std::move(*partial);
  edge.insert(edge.end(), entries.begin(), entries.end());
  // The old partial bundle's own index, as it is written again with the new entries behind it.
  // From 600, 200 more entries give index 2 with 256 entries and index 3 with 32.
  const uint64_t first = old_size / kTileWidth;
  for (size_t start = 0; start < edge.size(); start += kTileWidth) {
    size_t width = std::min<size_t>(kTileWidth, edge.size() - start);
    Result<std::string> bundle = EntryBundle(std::span<const std::string>(edge).subspan(start, width));
    if (!bundle) return std::unexpected(bundle.error());
    writes.push_back(TileWrite{TileAddress{.entries = true,
                                           .level = 0,
                                           .index = first + start / kTileWidth,
                                           .width = static_cast<uint32_t>(width)},
                               std::move(*bundle)});
  }
  return writes;
}

}  // namespace pm::tlog
