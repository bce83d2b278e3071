/*
 * Makes and checks timestamped Ed25519 cosignatures on a note's text. Cosign and VerifyCosignature
 * both build the signed bytes with CosignedMessage and share one layout, 8 bytes of big-endian
 * timestamp and then the 64-byte signature, so a change to either side has to be made in both.
 * CheckCosignatures applies the verification to a whole note for a list of cosigners.
 */
#include "note/cosignature.h"

#include <optional>

namespace pm::note {
namespace {

constexpr size_t kTimestampSize = 8;
constexpr size_t kEd25519SignatureSize = 64;
constexpr uint64_t kMaxTimestamp = (uint64_t{1} << 63) - 1;

}  // namespace

Result<Verifier> ParseCosignerKey(std::string_view vkey) {
  auto v = Verifier::Parse(vkey, kCosignatureV1);
  if (!v) return InvalidArgumentError("cosigner " + v.error().message);
  return v;
}

// The time is part of what is signed, so changing a cosignature's timestamp makes it fail to
// verify.
std::string CosignedMessage(std::string_view text, uint64_t timestamp) {
  std::string msg = "cosignature/v1\ntime " + std::to_string(timestamp) + "\n";
  msg.append(text);
  return msg;
}

// Compares only what the line claims; that the key really signed is settled by VerifyCosignature.
bool IsBy(const Signature& s, const Verifier& cosigner) {
  return s.key_name == cosigner.name() && s.key_id == cosigner.key_id();
}

Result<uint64_t> VerifyCosignature(std::string_view text, const Signature& s,
                                   const Verifier& cosigner) {
  if (!IsBy(s, cosigner) || cosigner.type() != kCosignatureV1) {
    return InvalidArgumentError("the line is not by the cosigner " + cosigner.name());
  }
  if (s.signature.size() != kTimestampSize + kEd25519SignatureSize) {
    return InvalidArgumentError("the cosignature by " + cosigner.name() +
                                " is not a timestamp and an Ed25519 signature");
  }
  uint64_t timestamp = 0;
  for (size_t k = 0; k < kTimestampSize; ++k) {
    // Most significant byte first: six zero bytes, then 1 and 2, give 258.
    timestamp = timestamp << 8 | static_cast<unsigned char>(s.signature[k]);
  }
  if (timestamp > kMaxTimestamp) {
    return InvalidArgumentError("the cosignature by " + cosigner.name() +
                                " has a timestamp beyond 2^63 - 1");
  }
  if (!cosigner.Verify(CosignedMessage(text, timestamp),
                       std::string_view(s.signature).substr(kTimestampSize))) {
    return InvalidArgumentError("the cosignature by " + cosigner.name() + " does not verify");
  }
  return timestamp;
}

// Lines by none of the cosigners are skipped, but one bad line under a listed cosigner's name and
// key id fails the whole note. Cosigners without a line are left out of the result, so each entry
// carries its index in cosigners.
Result<std::vector<Cosigned>> CheckCosignatures(const Note& note,
                                                std::span<const Verifier* const> cosigners) {
  std::vector<Cosigned> found;
  for (size_t c = 0; c < cosigners.size(); ++c) {
    std::optional<uint64_t> newest;
    for (const Signature& s : note.signatures) {
      if (!IsBy(s, *cosigners[c])) continue;
      auto t = VerifyCosignature(note.text, s, *cosigners[c]);
      if (!t) return std::unexpected(std::move(t.error()));
      // Of several valid lines by one cosigner the latest time counts: 10 and 12 give 12.
      if (!newest || *t > *newest) newest = *t;
    }
    if (newest) found.push_back(Cosigned{c, *newest});
  }
  return found;
}

Result<Signature> Cosign(std::string_view text, uint64_t timestamp, const Signer& signer) {
  if (timestamp > kMaxTimestamp) return InvalidArgumentError("timestamp beyond 2^63 - 1");
  auto as = signer.MakeVerifier(kCosignatureV1);
  if (!as) return std::unexpected(std::move(as.error()));
  auto sig = signer.Sign(CosignedMessage(text, timestamp));
  if (!sig) return std::unexpected(std::move(sig.error()));
  Signature s{as->name(), as->key_id(), std::string(kTimestampSize, '\0')};
  for (size_t k = 0; k < kTimestampSize; ++k) {
    // The first byte takes the top 8 bits (a shift by 56) and the last the lowest, the order
    // VerifyCosignature reads.
    s.signature[k] = static_cast<char>(timestamp >> (8 * (kTimestampSize - 1 - k)));
  }
  s.signature.append(*sig);
  return s;
}

}  // namespace pm::note
