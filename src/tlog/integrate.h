// Appending entries to a tiled log: from the stored tiles of a tree of size n
// and k new entries, the tiles of the tree of size n + k and its root.
//
// Only the rightmost tile of each level changes or appears, so the appender
// reads the partial tile of each level (at most 255 hashes per level, one
// level per factor of 256 in n) and nothing to its left: the right-edge
// "compact range" of the old tree is inside those tiles.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlog/hash.h"
#include "tlog/tile.h"

namespace pm::tlog {

// Read access to the stored hashes of one tree, whatever holds them (the log
// database, memory). Implementations answer from full and partial tiles.
class HashReader {
 public:
  virtual ~HashReader() = default;

  // The number of leaves of the tree the hashes belong to.
  virtual uint64_t TreeSize() const = 0;

  // count consecutive hashes of height 8·level, from first_index on, all
  // below LevelWidth(level, TreeSize()). Errors: kInvalidArgument for a
  // range past that; the store's error (kUnavailable, ...) otherwise;
  // kInternal when stored tiles are missing or of the wrong length.
  [[nodiscard]] virtual Result<std::vector<Hash>> ReadHashes(int level, uint64_t first_index,
                                                             uint64_t count) = 0;
};

// One tile (or entry bundle) to store at address, replacing what is there.
struct TileWrite {
  TileAddress address;
  std::string bytes;
};

struct Integration {
  uint64_t new_size = 0;
  Hash root;                     // RFC 6962 root of the tree of new_size leaves
  std::vector<TileWrite> tiles;  // hash tiles, full and partial, level order
};

// Appends the leaves leaf_hashes to the tree of old.TreeSize() leaves. The
// result's tiles are every tile whose content differs between the two trees:
// for each level, the tiles from the old partial one (or the next) to the new
// rightmost one; a partial tile that became full is written as the full
// tile (the old partial one may stay; it is still correct for the old size).
// With no new leaves it gives the old root and no tiles.
[[nodiscard]] Result<Integration> Integrate(HashReader& old,
                                            std::span<const Hash> leaf_hashes);

// The entry bundles to store when entries are appended to a log of old_size
// entries whose partial bundle (old_size mod 256 entries; empty when that is
// 0) is old_partial_bundle: that bundle completed or widened, and the new
// ones. Errors: kInvalidArgument for an entry longer than 65 535 bytes;
// kInternal for a partial bundle that does not hold old_size mod 256 entries.
[[nodiscard]] Result<std::vector<TileWrite>> BundleWrites(uint64_t old_size,
                                                          std::string_view old_partial_bundle,
                                                          std::span<const std::string> entries);

}  // namespace pm::tlog
