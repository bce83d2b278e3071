#include "tlog/guarded_reader.h"

#include <utility>

#include "note/format.h"
#include "tlog/serve_check.h"

namespace pm::tlog {
namespace {

// Tries of a judgement whose tiles could not be read: the holder removes a
// size's partial tiles once it has published the next, so a checkpoint read
// just before that finds them gone, and the next read has the new one.
constexpr int kTries = 3;

}  // namespace

Result<std::string> GuardedReader::LatestCheckpoint() {
  Result<std::string> judged = InternalError("not judged");
  for (int i = 0; i < kTries; ++i) {
    // The floor before the read, so that a checkpoint signed meanwhile
    // raises it only after the one read was judged.
    const std::optional<SeenCheckpoint> seen = floor_.Current();
    Result<std::string> note = inner_.LatestCheckpoint();
    if (!note) return note;
    {
      MutexLock lock(mu_);
      if (*note == passed_ && seen && seen->size == passed_size_) return note;
    }
    judged = Judge(seen, std::move(*note));
    if (judged || judged.error().code == ErrorCode::kUnavailable) return judged;
  }
  return judged;
}

Result<std::string> GuardedReader::Judge(const std::optional<SeenCheckpoint>& seen,
                                         std::string note) {
  Result<note::Note> parsed = note::ParseNote(note);
  Result<Checkpoint> checkpoint =
      parsed ? ParseCheckpoint(parsed->text) : std::unexpected(parsed.error());
  if (!checkpoint) {
    return UnavailableError(stop_("holds a checkpoint that does not parse (" +
                                  checkpoint.error().message + ")"));
  }
  TileHashReader stored(inner_, checkpoint->size);
  Result<Refusal> refusal = CheckpointRefusal(seen, *checkpoint, stored);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  if (*refusal) return UnavailableError(stop_(**refusal));
  // Only a checkpoint signed with the log's key raises the floor; one that
  // is not (written by hand, or by an earlier key) is judged all the same.
  if (std::optional<Checkpoint> opened = floor_.Opened(note)) {
    floor_.Raise(SeenCheckpoint{opened->size, opened->root});
    MutexLock lock(mu_);
    passed_ = note;
    passed_size_ = opened->size;
  }
  return note;
}

}  // namespace pm::tlog
