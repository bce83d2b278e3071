/*
 * Counts the listed witnesses whose cosignature on a note is fresh at now and compares that with
 * the quorum. CheckCosignatures does the matching and verifying; the loop walks its result and the
 * list side by side, judging only age and noting a reason for each witness left out.
 */
#include "note/witness_quorum.h"

#include "note/cosignature.h"
#include "note/format.h"

namespace pm::note {

Result<Quorum> CheckQuorum(std::string_view note_text, const WitnessList& list, int64_t now) {
  auto note = note::ParseNote(note_text);
  if (!note) return InvalidArgumentError("malformed checkpoint note: " + note.error().message);
  std::vector<const note::Verifier*> keys;
  // Same order as the list, so a cosigner index in found is also an index into keys.
  for (const Witness& w : list.witnesses) keys.push_back(&w.key);
  auto found = note::CheckCosignatures(*note, keys);
  if (!found) return std::unexpected(std::move(found.error()));

  Quorum q;
  std::string missing;
  size_t next = 0;  // found is in list order
  const int64_t max_age = list.max_age.count();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& name = keys[i]->name();
    std::string why;
    if (next < found->size() && (*found)[next].cosigner == i) {
      // Moves on even if the cosignature is then rejected, or later witnesses would no longer line
      // up. With now 10000 and max-age 3600, timestamps 6400 to 10300 count.
      const auto t = static_cast<int64_t>((*found)[next++].timestamp);
      if (t > now + kClockSkew) {
        why = "dated " + std::to_string(t - now) + " s ahead";
      } else if (now - t > max_age) {
        why = "made " + std::to_string(now - t) + " s ago, older than the " +
              std::to_string(max_age) + " s accepted";
      } else {
        q.counted.push_back(CountedCosignature{name, static_cast<uint64_t>(t)});
        continue;
      }
    } else {
      why = "none";
    }
    missing += (missing.empty() ? "" : "; ") + name + ": " + why;
  }
  if (q.counted.size() < list.quorum) {
    return InvalidArgumentError("the checkpoint has " + std::to_string(q.counted.size()) +
                                " of the " + std::to_string(list.quorum) +
                                " witness cosignatures required (" + missing + ")");
  }
  return q;
}

}  // namespace pm::note
