#include "tlog/log_follower.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tlog/bundle_check.h"
#include "tlog/entry.h"
#include "tlog/proof.h"
#include "tlog/tile.h"

namespace pm::tlog {

Status LogFollower::AdvanceTo(LogReader& reader, const Checkpoint& checkpoint) {
  const uint64_t size = checkpoint.size;
  TileHashReader hashes(reader, size);
  // The root of this tree's first k leaves.
  auto root_at = [&](uint64_t k) -> Result<Hash> {
    if (k == size) return checkpoint.root;
    return TreeRoot(k, hashes);
  };
  if (state_.size() > 0) {
    // What was applied must be the start of this tree; else from nothing.
    bool prefix = state_.size() <= size && root_.has_value();
    if (prefix) {
      auto old_root = root_at(state_.size());
      if (!old_root) return std::unexpected(std::move(old_root.error()));
      prefix = *old_root == *root_;
    }
    if (!prefix) {
      state_ = StoreState();
      last_head_.reset();
      ++generation_;
    }
  }
  for (uint64_t n = state_.size() / kTileWidth; n * kTileWidth < size; ++n) {
    const auto width = static_cast<uint32_t>(std::min<uint64_t>(kTileWidth, size - n * kTileWidth));
    Result<std::string> bytes = reader.ReadEntryBundle(n, width);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Result<std::vector<std::string>> entries = ParseEntryBundle(*bytes);
    if (!entries) {
      return InvalidArgumentError("entry bundle " + EntriesPath(n, width) + " is malformed: " +
                                  entries.error().message);
    }
    if (Status st = VerifyEntryBundle(n, *entries, checkpoint.root, hashes); !st) return st;
    for (uint64_t index = std::max(state_.size(), n * kTileWidth); index < n * kTileWidth + width;
         ++index) {
      Result<LogEntry> e = ParseEntry((*entries)[index - n * kTileWidth]);
      Status st = e ? state_.Apply(index, *e)
                    : InvalidArgumentError("entry " + std::to_string(index) + ": " +
                                           e.error().message);
      if (!st) {
        root_.reset();  // the entries applied may end inside a bundle
        return st;
      }
      if (e->kind == EntryKind::kHead && e->tree_size && e->root) {
        last_head_ = Head{*e->tree_size, *e->root};
      } else if (e->kind != EntryKind::kVoid) {
        ++generation_;
      }
    }
    // Kept for the next call, so that a read that fails after this bundle
    // (a partial bundle gone with a newer checkpoint) costs no replay.
    auto applied = root_at(state_.size());
    if (!applied) {
      root_.reset();
      return std::unexpected(std::move(applied.error()));
    }
    root_ = std::move(*applied);
  }
  return {};
}

}  // namespace pm::tlog
