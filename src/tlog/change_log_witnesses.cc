// The change log's side of witnessing (tlog/witnessing.h): the checkpoints
// the lease holder offers, what it shares with the log's other processes,
// and the partial tiles kept for the size the witnesses serve.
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

void ChangeLog::ShareWitnessed(int64_t now_ms) {
  if (options_.witnesses == nullptr) return;
  Witnessing& w = *options_.witnesses;
  // Only the holder submits: a process that lost the lease must not go on
  // refreshing an older checkpoint than the new holder's.
  w.HoldUntil(lease_until_ms_);
  const int64_t now = now_ms / 1000;
  std::string failure;
  if (now_ms < lease_until_ms_) {
    if (auto served = w.Cosigned(now); served && served->note != shared_note_) {
      if (auto st = log_.PutCosigned(static_cast<int64_t>(served->size), served->note); !st) {
        failure = "cannot store the cosigned checkpoint of size " + std::to_string(served->size) +
                  ": " + st.error().message;
      } else {
        shared_note_ = std::move(served->note);
      }
    }
    if (std::vector<std::string> alarms = w.Alarms(); alarms != shared_alarms_) {
      if (auto st = log_.PutWitnessAlarms(alarms); !st) {
        failure = "cannot store the witness alarms: " + st.error().message;
      } else {
        shared_alarms_ = std::move(alarms);
      }
    }
  } else {
    shared_alarms_.reset();  // stored again once the lease is ours
    auto stored = log_.GetWitnessed();
    if (!stored) {
      failure = "cannot read the cosigned checkpoint stored: " + stored.error().message;
    } else {
      if (stored->size && stored->note != shared_note_) {
        if (auto st = w.Adopt(stored->note, now); !st) {
          failure = "the cosigned checkpoint stored (size " + std::to_string(*stored->size) +
                    ") is not served: " + st.error().message;
        } else {
          shared_note_ = stored->note;
        }
      }
      w.AdoptAlarms(std::move(stored->alarms));
    }
  }
  // One line per failure, not one a second while it lasts.
  if (!failure.empty() && failure != share_failure_) err_.Write("change log: " + failure + "\n");
  share_failure_ = std::move(failure);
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
