/*
 * Checks a checkpoint note against the log's own key and then against the witness list, and words
 * the outcome for the report.
 */
#include "verify/policy.h"

#include "note/open.h"

namespace pm::verify {

Result<note::Quorum> CheckPolicy(std::string_view checkpoint_note, const note::Verifier& log_key,
                                 const note::WitnessList& policy, int64_t now) {
  // Cosignatures say nothing of whose checkpoint they cosign: the log's
  // own signature first.
  if (auto text = note::OpenNote(checkpoint_note, log_key); !text) {
    return std::unexpected(std::move(text.error()));
  }
  return note::CheckQuorum(checkpoint_note, policy, now);
}

std::string PolicyReport(const note::Quorum& quorum, const note::WitnessList& policy) {
  // Two counted witnesses a and b of three, with two required, give "cosigned by 2 of the 3
  // witnesses of the policy (2 required): a b".
  std::string report = "  cosigned by " + std::to_string(quorum.counted.size()) + " of the " +
                       std::to_string(policy.witnesses.size()) + " witnesses of the policy (" +
                       std::to_string(policy.quorum) + " required):";
  for (const note::CountedCosignature& w : quorum.counted) report += " " + w.witness;
  return report + "\n";
}

}  // namespace pm::verify
