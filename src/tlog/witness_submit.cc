/*
 * Runs one submission to a witness as a loop of tries, each with a proof from the size the witness
 * is thought to hold. A 409 replaces that size with the one it names, a 422 to a mere guess
 * replaces it with 0, and every other answer ends the loop in a Submission. A 200 counts only once
 * CheckedCosignature has verified a line by the witness's key. The sizes reported back are those
 * an answer told, not guesses, so the caller can start its next submission from them.
 */
#include "tlog/witness_submit.h"

#include <charconv>

#include "codec/base64.h"
#include "note/cosignature.h"

namespace pm::tlog {
namespace {

// A 409 that names a size, then a resubmission, is routine; 409 after 409
// means another submitter moves the witness on between ours.
constexpr int kMaxTries = 4;

Submission Ended(Outcome outcome, std::optional<uint64_t> witness_size, std::string message) {
  Submission s;
  s.outcome = outcome;
  s.witness_size = witness_size;
  s.message = std::move(message);
  return s;
}

// The witness's newest valid cosignature line in a 200 answer.
Result<std::pair<note::Signature, uint64_t>> CheckedCosignature(const note::Verifier& key,
                                                                std::string_view checkpoint_note,
                                                                const std::string& body) {
  auto ours = note::ParseNote(checkpoint_note);
  if (!ours) return InvalidArgumentError("our checkpoint note is malformed");
  // The answer is signature lines: after our note they must leave its text
  // as it is.
  auto both = note::ParseNote(std::string(checkpoint_note) + body);
  // An answer with a text part of its own could shift where the note's text ends, and the
  // signatures would then be checked against something other than our checkpoint.
  if (!both || both->text != ours->text || body.empty() || !body.starts_with(note::kSignaturePrefix)) {
    return InvalidArgumentError("its answer is not signature lines");
  }
  std::optional<std::pair<note::Signature, uint64_t>> newest;
  // Our own signatures come first in the joined note, so starting at their count visits just the
  // lines the answer added.
  for (size_t k = ours->signatures.size(); k < both->signatures.size(); ++k) {
    const note::Signature& s = both->signatures[k];
    if (!note::IsBy(s, key)) continue;  // another key of the witness's: not ours to judge
    auto t = note::VerifyCosignature(ours->text, s, key);
    // One bad line under this key fails the whole answer, even if another line by it would verify.
    if (!t) return std::unexpected(std::move(t.error()));
    if (!newest || *t > newest->second) newest.emplace(s, *t);
  }
  if (!newest) return InvalidArgumentError("its answer holds no cosignature by " + key.String());
  return *newest;
}

}  // namespace

std::string AddCheckpointBody(uint64_t old_size, std::span<const tlog::Hash> proof,
                              std::string_view checkpoint_note) {
  // With old 5 and an empty proof this gives the line "old 5", the blank line and the note; the
  // blank line stays, as it marks where the proof ends.
  std::string body = "old " + std::to_string(old_size) + "\n";
  for (const tlog::Hash& h : proof) body += codec::Base64Encode(h) + "\n";
  body.push_back('\n');
  body.append(checkpoint_note);
  return body;
}

Result<uint64_t> ParseConflictSize(const PostAnswer& answer) {
  // Parameters are cut off, so "text/x.tlog.size; charset=utf-8" passes; with no semicolon find
  // gives npos and substr takes the whole type.
  const std::string_view type = std::string_view(answer.content_type).substr(0, answer.content_type.find(';'));
  if (type != "text/x.tlog.size") {
    return InvalidArgumentError("a 409 answer of type " + answer.content_type + ", not text/x.tlog.size");
  }
  std::string_view body = answer.body;
  if (!body.ends_with('\n')) return InvalidArgumentError("a 409 answer without its final newline");
  body.remove_suffix(1);
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), size);
  // from_chars takes no sign or leading space and reports overflow of 64 bits, and the end check
  // refuses trailing characters. So "0" and "120" are read, while "", "0120" and "120 " are
  // refused.
  if (body.empty() || ec != std::errc() || end != body.data() + body.size() ||
      (body.size() > 1 && body[0] == '0')) {
    return InvalidArgumentError("a 409 answer that is not a size");
  }
  return size;
}

Submission SubmitCheckpoint(const WitnessEndpoint& witness, const tlog::Checkpoint& checkpoint,
                            std::string_view checkpoint_note, uint64_t old_size,
                            const ProofSource& proofs, const Post& post) {
  const std::string who = "witness " + witness.key->name();
  const uint64_t size = checkpoint.size;
  const std::string ours = std::to_string(size);
  // A guess above our size can only be wrong: ask from 0 and learn.
  uint64_t old = old_size > size ? 0 : old_size;
  bool named = false;  // old is the size the witness named in a 409
  for (int tries = 0; tries < kMaxTries; ++tries) {
    const std::string from = std::to_string(old);
    auto proof = proofs(old, size);
    if (!proof) {
      // An old size that is still our guess is not reported as the witness's.
      return Ended(Outcome::kFailed, named ? std::optional(old) : std::nullopt,
                   who + ": cannot prove " + from + " to " + ours + ": " + proof.error().message);
    }
    if (proof->size() > kMaxProofLines) {
      return Ended(Outcome::kFailed, std::nullopt, who + ": the proof from " + from + " to " + ours +
                                                       " is longer than a witness takes");
    }
    auto answer = post(witness.url, AddCheckpointBody(old, *proof, checkpoint_note));
    if (!answer) {
      return Ended(Outcome::kFailed, named ? std::optional(old) : std::nullopt,
                   who + ": no answer to size " + ours + ": " + answer.error().message);
    }
    const std::string status = std::to_string(answer->status);
    switch (answer->status) {
      case 200: {
        auto cosig = CheckedCosignature(*witness.key, checkpoint_note, answer->body);
        if (!cosig) {
          return Ended(Outcome::kFailed, std::nullopt,
                       who + ": a 200 to size " + ours + " without a usable cosignature: " +
                           cosig.error().message);
        }
        Submission s = Ended(Outcome::kCosigned, size, "");
        s.cosignature = std::move(cosig->first);
        s.timestamp = cosig->second;
        return s;
      }
      case 409: {
        auto named_size = ParseConflictSize(*answer);
        if (!named_size) {
          return Ended(Outcome::kFailed, std::nullopt, who + ": " + named_size.error().message);
        }
        // At our size 100, a named 120 is an alarm, while 80 means another try from 80. Equal to
        // ours is no error: the next try then goes from 100 to 100.
        if (*named_size > size) {
          return Ended(Outcome::kAlarm, *named_size,
                       who + " has cosigned size " + std::to_string(*named_size) +
                           " of this log, larger than its " + ours +
                           " entries: the log was rolled back or forked");
        }
        // Sending the same old size again would repeat the same request, so this ends at once.
        if (*named_size == old) {
          return Ended(Outcome::kFailed, std::nullopt,
                       who + ": a 409 naming the old size " + from + " it was sent");
        }
        old = *named_size;
        named = true;
        continue;
      }
      // From a guess of 50 the witness answers 422, the next try from 0 gets a 409 naming 40, and
      // a 422 to the proof from 40 is then the alarm. The alarm needs a named size, since a wrong
      // guess of ours says nothing about the witness's history.
      case 422:
        if (named) {
          return Ended(Outcome::kAlarm, old,
                       who + " refuses the consistency proof from " + from +
                           ", the size it cosigned, to " + ours +
                           ": its history at that size is not this log's");
        }
        if (old != 0) {
          old = 0;  // learn its size from the 409 this gets
          continue;
        }
        return Ended(Outcome::kFailed, std::nullopt,
                     who + ": 422 to size " + ours + " from 0: " + answer->body);
      case 403:
        return Ended(Outcome::kAlarm, std::nullopt,
                     who + " does not accept the log's key for " + checkpoint.origin +
                         " (403 to size " + ours + ")");
      case 404:
        return Ended(Outcome::kAlarm, std::nullopt,
                     who + " does not know the origin " + checkpoint.origin + " (404 to size " +
                         ours + ")");
      default:
        return Ended(Outcome::kFailed, named ? std::optional(old) : std::nullopt,
                     who + ": " + status + " to size " + ours + " from " + from);
    }
  }
  // The restart from 0 can happen in the first try alone, so the last try ended in a 409 and old
  // is the size it named.
  return Ended(Outcome::kFailed, old, who + ": a 409 to every one of " +
                                          std::to_string(kMaxTries) + " tries at size " + ours);
}

}  // namespace pm::tlog
