// Tile geometry and resource paths of a tiled log (c2sp.org/tlog-tiles).
//
// A tile at level L holds up to 256 consecutive hashes of height 8·L: the
// n-th tile's i-th hash is MTH(D[(n·256 + i)·256^L : (n·256 + i + 1)·256^L]).
// A full tile is 256 hashes (8 192 bytes); the rightmost tile of a level may
// be partial, 1 to 255 hashes, and a partial tile is never hashed into the
// level above. A tile's bytes are its hashes concatenated. The entry bundle
// with the same index holds the entries whose leaf hashes make up level 0's
// tile n.
//
// Paths, relative to the log's prefix:
//   tile/<L>/<N>[.p/<W>]        L decimal 0..63, no leading zeros
//   tile/entries/<N>[.p/<W>]    W decimal 1..255, no leading zeros
// N is written in 3-digit groups, zero-padded, all but the last prefixed
// with "x": 1234067 is x001/x234/067, 5 is 005.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::tlog {

inline constexpr int kTileHeight = 8;
inline constexpr uint32_t kTileWidth = 256;  // hashes in a full tile
inline constexpr int kMaxTileLevel = 63;

struct TileAddress {
  bool entries = false;  // an entry bundle rather than a hash tile
  int level = 0;         // 0 for entry bundles
  uint64_t index = 0;
  uint32_t width = kTileWidth;  // 1..256; 256 is a full tile (no .p suffix)

  bool operator==(const TileAddress&) const = default;
};

// "tile/<level>/<N>" or, for width < 256, "tile/<level>/<N>.p/<width>".
// The caller gives 0 <= level <= 63 and 1 <= width <= 256.
std::string TilePath(int level, uint64_t index, uint32_t width);

// "tile/entries/<N>[.p/<width>]", width as above.
std::string EntriesPath(uint64_t index, uint32_t width);

// Reads a path as TilePath or EntriesPath write it, and only such a path: a
// level above 63 or with a leading zero, an index group that is not three
// digits or lacks (or wrongly has) its "x", an index that overflows 64 bits,
// a width of 0, 256 or with a leading zero, anything left over. The error
// (kInvalidArgument) says which part failed.
Result<TileAddress> ParseTilePath(std::string_view path);

// The width of the rightmost tile of level for a tree of size leaves:
// floor(size / 256^level) mod 256; 0 when there is no partial tile there.
uint32_t PartialTileWidth(int level, uint64_t size);

// How many hashes of height 8·level a tree of size leaves has: the number of
// complete subtrees of 256^level leaves, floor(size / 256^level).
uint64_t LevelWidth(int level, uint64_t size);

}  // namespace pm::tlog
