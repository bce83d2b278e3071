// A client's policy on witnesses (pm-verify --policy, the witness list
// format of note/witness_list.h): the one check every command that trusts a
// checkpoint makes before it trusts it. `pm-verify log` makes it before it
// saves the checkpoint as the one the next run starts from; commands that
// verify reads against a checkpoint (get, monitor) are to make it on the
// checkpoint they verify against, before they use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/ed25519.h"
#include "note/witness_list.h"
#include "note/witness_quorum.h"

namespace pm::verify {

// Whether checkpoint_note is signed by the log's key and carries the
// policy's quorum of fresh cosignatures at now (POSIX seconds). Errors say
// which failed (for the quorum, each listed witness not counted and why).
[[nodiscard]] Result<note::Quorum> CheckPolicy(std::string_view checkpoint_note,
                                               const note::Verifier& log_key,
                                               const note::WitnessList& policy, int64_t now);

// The report line of a checkpoint that met the policy, for the command's
// output.
[[nodiscard]] std::string PolicyReport(const note::Quorum& quorum, const note::WitnessList& policy);

}  // namespace pm::verify
