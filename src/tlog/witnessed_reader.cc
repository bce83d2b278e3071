/*
 * Chooses between the log's own newest checkpoint and the one the witnesses have cosigned. The
 * inner reader is asked first and its error ends the call; the cosigned note replaces its answer
 * only if both notes parse and the sizes allow it.
 */
#include "tlog/witnessed_reader.h"

#include <chrono>
#include <optional>

#include "note/format.h"
#include "tlog/checkpoint.h"

namespace pm::tlog {
namespace {

std::optional<uint64_t> SizeOf(const std::string& note) {
  Result<note::Note> parsed = note::ParseNote(note);
  if (!parsed) return std::nullopt;
  Result<Checkpoint> checkpoint = ParseCheckpoint(parsed->text);
  if (!checkpoint) return std::nullopt;
  return checkpoint->size;
}

}  // namespace

Result<std::string> WitnessedReader::LatestCheckpoint() {
  Result<std::string> own = inner_.LatestCheckpoint();
  if (!own) return own;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  std::optional<std::string> served = witnesses_.Served(now);
  if (!served) return own;
  // Never one larger than the log now holds (it went back since): its
  // tiles may be gone.
  const std::optional<uint64_t> own_size = SizeOf(*own);
  const std::optional<uint64_t> served_size = SizeOf(*served);
  // With 100 entries of our own, a cosigned 90 is served and a cosigned 120 is not.
  if (!own_size || !served_size || *served_size > *own_size) return own;
  return std::move(*served);
}

size_t CosignatureCount(const std::string& note) {
  Result<note::Note> parsed = note::ParseNote(note);
  if (!parsed || parsed->signatures.empty()) return 0;
  // The lines are counted, not verified; the empty case returned above, so this cannot wrap.
  return parsed->signatures.size() - 1;
}

}  // namespace pm::tlog
