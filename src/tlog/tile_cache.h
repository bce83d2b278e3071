// FullTileCache: a LogReader that keeps in memory the full tiles and full
// entry bundles it has read through another, since once stored they never
// change; the checkpoint and partial tiles are read through every time. On
// FerretDB every tile lookup scans the collection, so without it the tile
// and proof routes slow down as the log grows.
//
// The log routes read the latest checkpoint before any tile, so a log the
// other reader refuses to serve (a rollback, no signing key) is refused
// before the cache is asked. Thread-safe; the tiles held are bounded in
// bytes, the least recently read going first.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tlog/reader.h"

namespace pm::tlog {

class FullTileCache final : public LogReader {
 public:
  // inner outlives the cache.
  FullTileCache(LogReader& inner, size_t max_bytes) : inner_(inner), max_bytes_(max_bytes) {}

  Result<std::string> LatestCheckpoint() override { return inner_.LatestCheckpoint(); }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override;
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override;
  std::string Refuse(const std::string& why) override { return inner_.Refuse(why); }

 private:
  std::optional<std::string> Find(const std::string& path) EXCLUDES(mu_);
  void Keep(const std::string& path, const std::string& bytes) EXCLUDES(mu_);

  LogReader& inner_;
  const size_t max_bytes_;
  Mutex mu_;
  // Most recently read first.
  std::list<std::pair<std::string, std::string>> tiles_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> by_path_
      GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace pm::tlog
