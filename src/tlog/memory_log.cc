/*
 * Holds a tiled log as a map from path to bytes. Append works out the new hash tiles and entry
 * bundles from the stored ones, writes both sets, then moves size and root forward. Publish signs
 * the size and root of that moment, so appended entries enter the checkpoint only with the next
 * Publish. Tile and bundle reads share Read, which answers with the unavailable message before it
 * looks at the map.
 */
#include "tlog/memory_log.h"

#include <vector>

#include "note/open.h"

namespace pm::tlog {

Status MemoryLog::Append(std::span<const std::string> entries) {
  std::vector<Hash> leaves;
  leaves.reserve(entries.size());
  for (const std::string& e : entries) leaves.push_back(LeafHash(e));
  TileHashReader old(*this, size_);
  Result<Integration> integration = Integrate(old, leaves);
  if (!integration) return std::unexpected(integration.error());
  std::string partial;
  // At size 600 the partial bundle is index 2 with width 88, since 600 - 512 = 88.
  if (size_ % kTileWidth != 0) {
    Result<std::string> stored = Read(EntriesPath(size_ / kTileWidth, size_ % kTileWidth));
    if (!stored) return std::unexpected(stored.error());
    partial = std::move(*stored);
  }
  Result<std::vector<TileWrite>> bundles = BundleWrites(size_, partial, entries);
  if (!bundles) return std::unexpected(bundles.error());
  // Every error return lies above, so a failed append changes nothing. Wider tiles do not replace
  // narrower ones, because the width is part of the path.
  for (const std::vector<TileWrite>* writes : {&integration->tiles, &*bundles}) {
    for (const TileWrite& w : *writes) {
      const TileAddress& a = w.address;
      files_[a.entries ? EntriesPath(a.index, a.width) : TilePath(a.level, a.index, a.width)] =
          w.bytes;
    }
  }
  size_ = integration->new_size;
  root_ = std::move(integration->root);
  return {};
}

Status MemoryLog::Publish(const note::Signer& signer) {
  Result<std::string> signed_note =
      note::SignNote(FormatCheckpoint(Checkpoint{signer.name(), size_, root_, {}}), signer);
  if (!signed_note) return std::unexpected(signed_note.error());
  checkpoint_ = std::move(*signed_note);
  return {};
}

Result<std::string> MemoryLog::LatestCheckpoint() {
  if (!unavailable_.empty()) return UnavailableError(unavailable_);
  if (checkpoint_.empty()) return NotFoundError("no checkpoint was published yet");
  return checkpoint_;
}

Result<std::string> MemoryLog::ReadTile(int level, uint64_t index, uint32_t width) {
  return Read(TilePath(level, index, width));
}

Result<std::string> MemoryLog::ReadEntryBundle(uint64_t index, uint32_t width) {
  return Read(EntriesPath(index, width));
}

Result<std::string> MemoryLog::Read(const std::string& path) {
  if (!unavailable_.empty()) return UnavailableError(unavailable_);
  auto it = files_.find(path);
  if (it == files_.end()) return NotFoundError(path + " is not stored");
  return it->second;
}

}  // namespace pm::tlog
