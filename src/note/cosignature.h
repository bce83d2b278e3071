// Witness cosignatures (c2sp.org/tlog-cosignature, the Ed25519 type
// cosignature/v1) on a checkpoint note. A cosignature is a note signature
// line whose key ID is computed with type byte 0x04 and whose bytes, after
// the key ID, are an 8-byte big-endian POSIX timestamp and a 64-byte
// Ed25519 signature of
//   "cosignature/v1\n" "time <timestamp>\n" <the note's whole text>
// A witness's key is written as a verifier key of type 0x04:
//   <name>+<hex key ID>+<base64(0x04 ‖ 32-byte public key)>
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/ed25519.h"
#include "note/format.h"

namespace pm::note {

// The key type byte of an Ed25519 cosigner.
inline constexpr unsigned char kCosignatureV1 = 0x04;

// A witness's cosigner key (type 0x04).
[[nodiscard]] Result<Verifier> ParseCosignerKey(std::string_view vkey);

// The message a cosignature at timestamp signs over the note text.
std::string CosignedMessage(std::string_view text, uint64_t timestamp);

// Whether s is cosigner's line by name and key ID (not whether it verifies).
bool IsBy(const Signature& s, const Verifier& cosigner);

// The timestamp of s when s is a valid cosignature/v1 by cosigner of text.
// Errors (kInvalidArgument): another key's line, not 72 bytes, a timestamp
// beyond 2^63 - 1, or a signature that does not verify.
[[nodiscard]] Result<uint64_t> VerifyCosignature(std::string_view text, const Signature& s,
                                                 const Verifier& cosigner);

struct Cosigned {
  size_t cosigner = 0;     // its index in the cosigners given
  uint64_t timestamp = 0;  // the newest valid one, when a witness signed twice
};

// The cosigners of cosigners that cosigned note, each once, in the order
// given. Lines by other keys are passed over (the log's own among them); a
// line by a given cosigner that does not verify makes the note invalid, as
// signed-note has it for any known key: the error names the cosigner.
[[nodiscard]] Result<std::vector<Cosigned>> CheckCosignatures(
    const Note& note, std::span<const Verifier* const> cosigners);

// A cosignature/v1 by signer's key (under its cosigner key ID) of text at
// timestamp. For tests and tools that play a witness; the service never
// cosigns.
[[nodiscard]] Result<Signature> Cosign(std::string_view text, uint64_t timestamp,
                                       const Signer& signer);

}  // namespace pm::note
