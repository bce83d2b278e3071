// The change log's parsers: whatever ParseTilePath, ParseCheckpoint,
// ParseEntry and ParseEntryBundle take must be exactly what the matching
// writer gives for the parsed value, so that each value has one accepted
// text (and one leaf hash).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "tlog/tile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto a = tlog::ParseTilePath(in)) {
    fuzz::Check(a->width >= 1 && a->width <= tlog::kTileWidth, "tile width out of range", in);
    fuzz::Check(a->level >= 0 && a->level <= tlog::kMaxTileLevel, "tile level out of range", in);
    const std::string back =
        a->entries ? tlog::EntriesPath(a->index, a->width) : tlog::TilePath(a->level, a->index, a->width);
    fuzz::Check(back == in, "tile path does not read back", in);
  }
  if (auto c = tlog::ParseCheckpoint(in)) {
    fuzz::Check(c->root.size() == tlog::kHashSize, "checkpoint root not 32 bytes", in);
    fuzz::Check(tlog::FormatCheckpoint(*c) == in, "checkpoint does not read back", in);
  }
  if (auto e = tlog::ParseEntry(in)) {
    fuzz::Check(tlog::FormatEntry(*e) == in, "entry does not read back", in);
  }
  if (auto entries = tlog::ParseEntryBundle(in)) {
    fuzz::Check(entries->size() <= tlog::kTileWidth, "bundle of more than 256 entries", in);
    auto back = tlog::EntryBundle(*entries);
    fuzz::Check(back.has_value() && *back == in, "bundle does not read back", in);
  }
  return 0;
}
