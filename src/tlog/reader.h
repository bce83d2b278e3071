// Read access to the published change log, for the log routes: the latest
// signed checkpoint, hash tiles and entry bundles. The service's
// implementation reads the log database; MemoryLog (tlog/memory_log.h)
// holds one in memory for tests and tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlog/integrate.h"

namespace pm::tlog {

class LogReader {
 public:
  virtual ~LogReader() = default;

  // The latest signed checkpoint note (text, blank line, signatures).
  // Errors: kNotFound when none was published yet; kUnavailable when the
  // log cannot be served (no signing key, a rollback of the log database
  // detected, the database unreachable), its message saying why.
  [[nodiscard]] virtual Result<std::string> LatestCheckpoint() = 0;

  // The bytes of hash tile (level, index) of width hashes (256: full).
  // Errors: kNotFound when no such tile is stored; kUnavailable as above.
  [[nodiscard]] virtual Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) = 0;

  // The bytes of entry bundle index of width entries (256: full); errors as
  // ReadTile's.
  [[nodiscard]] virtual Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) = 0;
  // The witness alarms standing (tlog/witnessing.h), one line each: the
  // witnesses refused our history or key. Empty without witnesses.
  [[nodiscard]] virtual std::vector<std::string> Alarms() { return {}; }
  // Called by a route that found what it read from the log altered (why:
  // what, as "holds tiles whose ..."): the service's reader stops serving
  // the log (tlog/guarded_reader.h). Gives the reason to answer with.
  virtual std::string Refuse(const std::string& why) { return why; }
};

// A HashReader over the tree of size leaves, reading through
// reader.ReadTile: a full tile where the level has one, the partial tile of
// the tree's size at the right edge. Tiles read are kept for the reader's
// life, so a proof reads each tile once. reader must outlive it.
class TileHashReader final : public HashReader {
 public:
  TileHashReader(LogReader& reader, uint64_t size);
  ~TileHashReader() override;

  uint64_t TreeSize() const override { return size_; }
  [[nodiscard]] Result<std::vector<Hash>> ReadHashes(int level, uint64_t first_index,
                                                     uint64_t count) override;

 private:
  struct Cache;
  LogReader& reader_;
  uint64_t size_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace pm::tlog
