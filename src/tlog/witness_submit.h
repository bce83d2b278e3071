// One witness's side of c2sp.org/tlog-witness add-checkpoint, as the log
// that submits sees it: the request (the old size the witness last
// cosigned, the RFC 6962 consistency proof from it, the signed checkpoint),
// and what each answer means:
//
//   200  cosignature lines, each checked against the witness's key before
//        it is kept
//   409  text/x.tlog.size: the size the witness cosigned last. Routine after
//        a restart, another process of ours or a lost reply: resubmit with a
//        proof from that size (empty at our own size, which means the
//        witness had cosigned it). A size larger than our log is an alarm:
//        the witness saw more of this log than it now has.
//   422  the proof does not verify. From the size the witness named, an
//        alarm (the witness holds another history at that size); from our
//        own guess, asked again from old 0 to learn its size first.
//   403  our key is not the one it trusts for the origin: an alarm
//   404  it does not know the origin: an alarm
//   400, other answers, no answer: the witness is unusable for now (the
//        caller backs off and retries)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/ed25519.h"
#include "note/format.h"
#include "tlog/checkpoint.h"
#include "tlog/hash.h"

namespace pm::tlog {

// The HTTP answer to one POST.
struct PostAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
};

// POSTs body to url; the error is the transport's (no answer in time).
using Post = std::function<Result<PostAnswer>(const std::string& url, const std::string& body)>;

// The consistency proof of our log from old_size to new_size.
using ProofSource =
    std::function<Result<std::vector<tlog::Hash>>(uint64_t old_size, uint64_t new_size)>;

// A witness may take no more proof lines than this.
inline constexpr size_t kMaxProofLines = 63;

// The add-checkpoint body: "old <n>", the proof in Base64 a line each, a
// blank line, the signed checkpoint note.
std::string AddCheckpointBody(uint64_t old_size, std::span<const tlog::Hash> proof,
                              std::string_view checkpoint_note);

// The size of a 409 answer: a text/x.tlog.size body of a decimal and a
// newline.
[[nodiscard]] Result<uint64_t> ParseConflictSize(const PostAnswer& answer);

enum class Outcome {
  kCosigned,  // cosignature holds the witness's checked line
  kFailed,    // no usable answer: back off and retry
  kAlarm,     // the witness refuses our history or our key: say so
};

struct Submission {
  Outcome outcome = Outcome::kFailed;
  // The size the witness is known to have cosigned last, when an answer
  // told it (after a 200: the checkpoint's size). The next submission's old.
  std::optional<uint64_t> witness_size;
  std::optional<note::Signature> cosignature;  // kCosigned
  uint64_t timestamp = 0;                      // its time, kCosigned
  std::string message;  // kFailed and kAlarm: what happened, naming the sizes
};

// One witness: its cosigner key (type 0x04) and its add-checkpoint URL.
struct WitnessEndpoint {
  const note::Verifier* key = nullptr;
  std::string url;  // <prefix>/add-checkpoint
};

// Submits checkpoint (its signed note) to the witness, from old_size (the
// size it last cosigned as far as we know; 0 when we do not know), through
// as many 409 answers as it takes, up to a few (each names the size to
// prove from; more means another submitter races us). Never throws and
// never waits beyond what post waits.
[[nodiscard]] Submission SubmitCheckpoint(const WitnessEndpoint& witness,
                                          const tlog::Checkpoint& checkpoint,
                                          std::string_view checkpoint_note, uint64_t old_size,
                                          const ProofSource& proofs, const Post& post);

}  // namespace pm::tlog
