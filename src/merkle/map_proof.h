// The map of the store (algorithm pm-map-sha256-v1): its hashes, its proofs
// and their verifier. Database-free, so pm-verify links it.
//
// The map is a sparse Merkle tree of fixed depth 256, the construction of
// Laurie and Kasper's Revocation Transparency that Trillian's map and the
// key-transparency directories use: every possible key has a leaf at depth 256, the
// key being SHA-256 of the header id's bytes, and the path to it follows the
// key's bits, most significant first, 0 to the left. Leaves of keys the map
// does not hold are empty, and so the hash of an empty subtree depends only
// on its depth and is precomputed. Every hash input starts with an ASCII tag
// of its own, so no input is also an RFC 6962 input (first byte 0x00 or
// 0x01) or an integrity tree input (a leaf text starting with '{', or 32 or
// 64 bytes of hashes):
//   value digest  SHA-256("pm/map/v1/value" ‖ count ‖ (ObjectId ‖ digest)…)
//                 count 8 bytes big-endian, entries in ObjectId byte order
//   leaf          SHA-256("pm/map/v1/leaf" ‖ key ‖ value digest)
//   empty leaf    SHA-256("pm/map/v1/empty")
//   node          SHA-256("pm/map/v1/node" ‖ left ‖ right)
//   empty at d    E[256] = empty leaf, E[d] = node(E[d+1], E[d+1])
// A proof for a key is the full 256-sibling path, leaf to root, with the
// siblings that equal their depth's empty hash left out and marked in a
// 256-bit bitmap. docs/verification.md gives it byte for byte, with test
// vectors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/sha256.h"

namespace pm::merkle {

inline constexpr std::string_view kMapAlgorithm = "pm-map-sha256-v1";
inline constexpr int kMapDepth = 256;

// What the store holds of one data point under a header id.
struct MapEntry {
  std::array<uint8_t, 12> object_id{};
  std::array<uint8_t, 32> digest{};  // the record digest

  friend bool operator==(const MapEntry&, const MapEntry&) = default;
  friend auto operator<=>(const MapEntry&, const MapEntry&) = default;
};

// SHA-256 of the header id's bytes: where the id's leaf is.
Hash MapKey(std::string_view header_id);

// True when the entries are in strictly increasing ObjectId byte order, the
// only order the map takes (two data points never share an ObjectId).
bool MapEntriesOrdered(std::span<const MapEntry> entries);

Hash MapValueDigest(std::span<const MapEntry> entries);
Hash MapLeafHash(std::string_view key, std::string_view value_digest);
Hash MapNodeHash(std::string_view left, std::string_view right);
// MapNodeHash into 32 bytes at out (which may be left or right).
void MapNodeHashTo(char* out, std::string_view left, std::string_view right);

// The hash of an empty subtree whose top is at depth (0 the root, 256 a leaf).
const Hash& MapEmptyHash(int depth);

// Key bit d (0 = the most significant bit of the first byte): the side taken
// from depth d to depth d + 1.
inline int MapKeyBit(std::string_view key, int d) {
  return (static_cast<uint8_t>(key[static_cast<size_t>(d / 8)]) >> (7 - d % 8)) & 1;
}

struct MapProof {
  // Bit d - 1 (same order as key bits) set: the sibling at depth d is listed.
  std::array<uint8_t, 32> bitmap{};
  // The listed siblings, the deepest first.
  std::vector<Hash> siblings;

  // bitmap ‖ siblings: 32 + 32·k bytes.
  std::string Encode() const;
  [[nodiscard]] static Result<MapProof> Decode(std::string_view bytes);

  friend bool operator==(const MapProof&, const MapProof&) = default;
};

// The root a proof leads to from the key's leaf hash (the empty leaf for a
// proof of absence). Refuses a proof whose bitmap and sibling count differ,
// or that lists a sibling equal to its depth's empty hash (each key has one
// proof per root, so none has a second spelling).
[[nodiscard]] Result<Hash> MapProofRoot(std::string_view key, std::string_view leaf_hash,
                                        const MapProof& proof);

// Checks that under root the map holds exactly entries for header_id: an
// empty list checks a proof of absence. Errors say what failed.
[[nodiscard]] Status VerifyMapProof(std::string_view root, std::string_view header_id,
                                    std::span<const MapEntry> entries, const MapProof& proof);

}  // namespace pm::merkle
