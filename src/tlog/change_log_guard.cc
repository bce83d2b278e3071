// The change log never serves less than it signed: the stop of its serving
// when the log database was rolled back or altered, and the check of the
// tree's edge a pass reads from the stored tiles (as the lease is taken)
// against the checkpoint stored with it and the one this process last
// signed or served.
#include <optional>
#include <string>

#include "note/format.h"
#include "tlog/change_log.h"
#include "tlog/checkpoint.h"
#include "tlog/log_metrics.h"
#include "tlog/proof.h"
#include "tlog/serve_check.h"
#include "tlog/tile.h"

namespace pm::tlog {

std::string ChangeLog::Stop(const std::string& message) {
  {
    MutexLock lock(rollback_mu_);
    if (!rollback_message_.empty()) return rollback_message_;
    rollback_message_ = message;
  }
  MarkRolledBack(rolled_back_);
  std::string remove;
  if (!options_.state_file.empty()) remove = " and remove " + options_.state_file;
  err_.Write("change log: " + message + ". Restore the latest backup of " + log_.database_name() +
             ", or to start a new log on purpose drop it" + remove +
             "; until then the log routes answer 503 and no checkpoint is signed.\n");
  return message;
}

std::string ChangeLog::StopServing(const std::string& why) {
  return Stop("the log database " + log_.database_name() + " " + why +
              ": it was restored from an older backup or altered");
}

Status ChangeLog::CheckReadEdge(const db::LogState& state, tlog::TreeEdge& edge,
                                tlog::HashReader& stored) {
  std::optional<std::string> why;
  const auto size = static_cast<uint64_t>(state.size);
  // The floor before the stored checkpoint is judged, as the routes do.
  const std::optional<SeenCheckpoint> seen = floor_.Current();
  // The edge read is what the next checkpoint is appended to: it must give
  // the root of the checkpoint stored with the state...
  if (!state.checkpoint.empty()) {
    Result<note::Note> parsed = note::ParseNote(state.checkpoint);
    Result<Checkpoint> checkpoint =
        parsed ? ParseCheckpoint(parsed->text) : std::unexpected(parsed.error());
    if (!checkpoint) {
      why = "holds a checkpoint that does not parse (" + checkpoint.error().message + ")";
    } else if (seen && checkpoint->size < seen->size) {
      why = "holds the checkpoint of size " + std::to_string(checkpoint->size) +
            ", older than the one of size " + std::to_string(seen->size) +
            " this process served or signed";
    } else if (checkpoint->size != size) {
      why = "holds a checkpoint of size " + std::to_string(checkpoint->size) + " with a state of " +
            std::to_string(size) + " entries";
    } else {
      Result<Hash> root = TreeRoot(size, edge);
      if (!root) return std::unexpected(std::move(root.error()));
      if (*root != checkpoint->root) {
        why = "holds tiles whose tree of size " + std::to_string(size) +
              " does not have the root of its checkpoint";
      }
    }
  }
  // ... and hold the tree this process last signed or served.
  if (!why && seen) {
    if (seen->size > size) {
      why = "holds the checkpoint of size " + std::to_string(size) + ", older than the one of size " +
            std::to_string(seen->size) + " this process served or signed";
    } else {
      Result<Hash> root = TreeRoot(seen->size, seen->size == size ? static_cast<HashReader&>(edge)
                                                                  : stored);
      if (!root) return std::unexpected(std::move(root.error()));
      if (*root != seen->root) {
        why = "holds the checkpoint of size " + std::to_string(size) +
              ", inconsistent with the one of size " + std::to_string(seen->size) +
              " this process served or signed";
      }
    }
  }
  if (!why) return {};
  return UnavailableError(StopServing(*why));
}

}  // namespace pm::tlog
