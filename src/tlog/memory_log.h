// A change log held in memory: entries appended through Integrate and
// BundleWrites, tiles and bundles kept by path, checkpoints signed with a
// note key. For unit tests of the log code and routes, and for tools that
// write a log fixture; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "note/ed25519.h"
#include "tlog/checkpoint.h"
#include "tlog/reader.h"

namespace pm::tlog {

class MemoryLog final : public LogReader {
 public:
  // Appends entries and integrates them; the checkpoint is not changed.
  [[nodiscard]] Status Append(std::span<const std::string> entries);

  // Signs a checkpoint of the current size and root with signer (origin:
  // its key name) and makes it the latest.
  [[nodiscard]] Status Publish(const note::Signer& signer);

  // Makes the log answer every read with kUnavailable and message (empty:
  // serve again), as a detected rollback does.
  void SetUnavailable(std::string message) { unavailable_ = std::move(message); }

  uint64_t size() const { return size_; }
  const Hash& root() const { return root_; }

  Result<std::string> LatestCheckpoint() override;
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override;
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override;

 private:
  Result<std::string> Read(const std::string& path);

  uint64_t size_ = 0;
  Hash root_ = EmptyRoot();
  std::map<std::string, std::string> files_;  // by tile path
  std::string checkpoint_;
  std::string unavailable_;
};

}  // namespace pm::tlog
