// Whether a checkpoint note carries the cosignatures a witness list asks
// for: at least quorum distinct listed witnesses, each with a valid
// cosignature/v1 made no longer than max-age ago. Cosignatures by keys not
// listed are passed over; one by a listed witness that does not verify
// fails the note outright (it is malformed, as signed-note has it). The
// note's own signature is not checked here: the caller opens the note with
// the log's key as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/witness_list.h"

namespace pm::note {

// A cosignature more than this far ahead of the verifier's clock is not
// counted: the witness's clock or the cosignature is wrong.
inline constexpr int64_t kClockSkew = 300;

struct CountedCosignature {
  std::string witness;
  uint64_t timestamp = 0;
};

struct Quorum {
  std::vector<CountedCosignature> counted;  // the fresh ones, in list order
};

// now is POSIX seconds. Errors (kInvalidArgument): a malformed note, a
// listed witness's cosignature that does not verify, or fewer fresh
// cosignatures than the quorum; the last names each listed witness that
// was not counted and why (none, too old, dated ahead).
[[nodiscard]] Result<Quorum> CheckQuorum(std::string_view note, const WitnessList& list,
                                         int64_t now);

}  // namespace pm::note
