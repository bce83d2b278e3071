/*
 * Serves full-width reads from memory where it can: a read builds its resource path, looks it up,
 * and on a miss asks the inner reader and keeps a successful answer. Errors are not kept. The lock
 * is not held during the inner read, so two readers may fetch one tile at once.
 */
#include "tlog/tile_cache.h"

#include "tlog/tile.h"

namespace pm::tlog {

Result<std::string> FullTileCache::ReadTile(int level, uint64_t index, uint32_t width) {
  if (width != kTileWidth) return inner_.ReadTile(level, index, width);
  const std::string path = TilePath(level, index, width);
  if (auto kept = Find(path)) return std::move(*kept);
  Result<std::string> bytes = inner_.ReadTile(level, index, width);
  if (bytes) Keep(path, *bytes);
  return bytes;
}

Result<std::string> FullTileCache::ReadEntryBundle(uint64_t index, uint32_t width) {
  if (width != kTileWidth) return inner_.ReadEntryBundle(index, width);
  const std::string path = EntriesPath(index, width);
  if (auto kept = Find(path)) return std::move(*kept);
  Result<std::string> bytes = inner_.ReadEntryBundle(index, width);
  if (bytes) Keep(path, *bytes);
  return bytes;
}

std::optional<std::string> FullTileCache::Find(const std::string& path) {
  MutexLock lock(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return std::nullopt;
  // Splicing relinks the node, so the iterator in by_path_ stays valid.
  tiles_.splice(tiles_.begin(), tiles_, it->second);
  return it->second->second;
}

void FullTileCache::Keep(const std::string& path, const std::string& bytes) {
  if (bytes.size() > max_bytes_) return;
  MutexLock lock(mu_);
  if (by_path_.contains(path)) return;  // kept meanwhile by another reader
  tiles_.emplace_front(path, bytes);
  by_path_.emplace(path, tiles_.begin());
  bytes_ += bytes.size();
  // The new tile is in front and fits max_bytes_ alone, so the loop stops before reaching it.
  while (bytes_ > max_bytes_) {
    bytes_ -= tiles_.back().second.size();
    by_path_.erase(tiles_.back().first);
    tiles_.pop_back();
  }
}

}  // namespace pm::tlog
