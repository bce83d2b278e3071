/*
 * Ties a signed tree head to the change log. The note that HeadNoteOf gets out of a file's text is
 * opened with the trusted key, the log size it states is read from its extension lines, and the
 * log at that size is shown to be a prefix of the given checkpoint's log.
 */
#include "verify/head_log.h"

#include <charconv>
#include <utility>
#include <vector>

#include "merkle/proof_answer.h"
#include "tlog/proof.h"
#include "verify/proof_check.h"

namespace pm::verify {

// The first byte alone decides: a brace means a proof answer whose head is taken out, anything
// else is passed on as the note itself, to be judged when it is opened.
Result<std::string> HeadNoteOf(std::string_view text) {
  if (!text.starts_with('{')) return std::string(text);
  Result<merkle::ProofAnswer> answer = merkle::ParseProofAnswer(text);
  if (!answer) return InvalidArgumentError("the head file: " + answer.error().message);
  return std::move(answer->head);
}

// A head without a log line gives nullopt, which is no error; a second or malformed line is one.
Result<std::optional<uint64_t>> HeadLogSize(const merkle::TreeHead& head) {
  constexpr std::string_view kWord = "log ";
  std::optional<uint64_t> size;
  for (const std::string& line : head.extensions) {
    if (!line.starts_with(kWord)) continue;
    if (size) return InvalidArgumentError("the head has more than one log line");
    const std::string_view digits = std::string_view(line).substr(kWord.size());
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Only one spelling of each size passes: "log 0" and "log 12" do, "log 07", "log +7", "log 12
    // " and a number beyond 64 bits do not.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0')) {
      return InvalidArgumentError("the head's line \"" + line +
                                  "\" is not \"log\" and a size in decimal");
    }
    size = n;
  }
  return size;
}

Result<HeadAgainstLog> CheckHeadAgainstLog(std::string_view head_note,
                                           const note::Verifier& trusted,
                                           const tlog::Checkpoint& checkpoint,
                                           tlog::HashReader& hashes) {
  HeadAgainstLog v;
  Result<merkle::TreeHead> head = OpenHead(head_note, trusted);
  if (!head) return std::unexpected(std::move(head.error()));
  Result<std::optional<uint64_t>> size = HeadLogSize(*head);
  if (!size) return std::unexpected(std::move(size.error()));
  v.head = std::move(*head);
  v.log_size = *size;
  // Success with no log_size: nothing was compared with the log, so callers must look at log_size
  // before using log_root.
  if (!v.log_size) return v;
  const uint64_t n = *v.log_size;
  // Equal sizes go on to the proof; a larger n has to stop here, since the checkpoint's tree has
  // no such earlier state.
  if (n > checkpoint.size) {
    return InvalidArgumentError("rollback: the head signed at " + v.head.time +
                                " says the log had " + std::to_string(n) +
                                " entries, more than the " + std::to_string(checkpoint.size) +
                                " of the checkpoint served now");
  }
  Result<tlog::Hash> root = tlog::TreeRoot(n, hashes);
  if (!root) return std::unexpected(std::move(root.error()));
  Result<std::vector<tlog::Hash>> proof = tlog::ConsistencyProof(n, checkpoint.size, hashes);
  if (!proof) return std::unexpected(std::move(proof.error()));
  // The root at n was computed from the tiles alone; this is what binds it to checkpoint.root, so
  // it is stored only afterwards.
  if (Status s = tlog::VerifyConsistency(n, checkpoint.size, *root, checkpoint.root, *proof); !s) {
    return InvalidArgumentError("the log's tiles at the head's size " + std::to_string(n) +
                                " are not consistent with the checkpoint of size " +
                                std::to_string(checkpoint.size) + ": " + s.error().message);
  }
  v.log_root = std::move(*root);
  return v;
}

}  // namespace pm::verify
