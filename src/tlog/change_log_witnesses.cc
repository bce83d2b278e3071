// The change log's side of witnessing (tlog/witnessing.h): the checkpoints
// the lease holder offers, and the partial tiles kept for the size the
// witnesses serve.
#include <chrono>

#include "note/format.h"
#include "tlog/change_log.h"
#include "tlog/checkpoint.h"
#include "tlog/tile.h"
#include "tlog/witnessing.h"

namespace pm::tlog {

void ChangeLog::OfferToWitnesses(const db::LogState& state) {
  if (options_.witnesses == nullptr || state.checkpoint.empty()) return;
  if (offered_ == static_cast<uint64_t>(state.size)) return;
  // Our own note: it parses, or the pass would not have stored it.
  Result<note::Note> parsed = note::ParseNote(state.checkpoint);
  Result<Checkpoint> checkpoint =
      parsed ? ParseCheckpoint(parsed->text) : std::unexpected(parsed.error());
  if (!checkpoint) {
    err_.Write("change log: the checkpoint of size " + std::to_string(state.size) +
               " is not offered to the witnesses: " + checkpoint.error().message + "\n");
    return;
  }
  options_.witnesses->Offer(*checkpoint, state.checkpoint);
  offered_ = checkpoint->size;
}

std::optional<std::vector<db::TilePlace>> ChangeLog::PartialFrontier(uint64_t new_size) const {
  uint64_t size = new_size;
  if (options_.witnesses != nullptr) {
    const int64_t now = NowMs() / 1000;
    // While no checkpoint holds its quorum, the one that first does may be
    // any offered since: its partial tiles stay until then.
    const std::optional<uint64_t> served = options_.witnesses->ServedSize(now);
    if (!served) return std::nullopt;
    size = std::min(size, *served);
  }
  // The right edge of size, left of which every partial tile is
  // superseded: older sizes', and any a pass that died before moving the
  // state left for a size never published.
  std::vector<db::TilePlace> frontier;
  for (int level = 0; level <= kMaxTileLevel && LevelWidth(level, size) > 0; ++level) {
    frontier.push_back(db::TilePlace{level, LevelWidth(level, size) / kTileWidth,
                                     PartialTileWidth(level, size)});
  }
  frontier.push_back(db::TilePlace{-1, size / kTileWidth, PartialTileWidth(0, size)});
  return frontier;
}

}  // namespace pm::tlog
