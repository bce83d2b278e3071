/*
 * Computes the map's tagged hashes and folds a proof from a key's leaf up to a root.
 * VerifyMapProof ties these together: it hashes the id and entries into a key and a leaf, lets
 * MapProofRoot climb the 256 levels, and compares the result with the given root. The hash
 * functions share one hasher per thread, so each must finish its digest before another starts.
 */
#include "merkle/map_proof.h"

#include <cstring>
#include <string>

namespace pm::merkle {
namespace {

constexpr std::string_view kValueTag = "pm/map/v1/value";
constexpr std::string_view kLeafTag = "pm/map/v1/leaf";
constexpr std::string_view kEmptyTag = "pm/map/v1/empty";
constexpr std::string_view kNodeTag = "pm/map/v1/node";

// One hasher per thread keeps parallel map builds from mixing their input.
Sha256Hasher& MapHasher() {
  thread_local Sha256Hasher hasher;
  return hasher;
}

std::string_view Bytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Bit 0 is the top bit of byte 0, as in MapKeyBit: i = 10 reads byte 1 shifted right by 5.
bool BitmapBit(const std::array<uint8_t, 32>& bitmap, int i) {
  return ((bitmap[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) != 0;
}

std::array<Hash, kMapDepth + 1> MakeEmptyHashes() {
  std::array<Hash, kMapDepth + 1> e;
  e[kMapDepth] = Sha256(kEmptyTag);
  // Runs upward from the leaf, since each level needs the one below it.
  for (int d = kMapDepth - 1; d >= 0; --d) e[d] = MapNodeHash(e[d + 1], e[d + 1]);
  return e;
}

}  // namespace

Hash MapKey(std::string_view header_id) { return Sha256(header_id); }

bool MapEntriesOrdered(std::span<const MapEntry> entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    // Strict comparison refuses duplicates too; lists of zero or one entry pass.
    if (!(entries[i - 1].object_id < entries[i].object_id)) return false;
  }
  return true;
}

Hash MapValueDigest(std::span<const MapEntry> entries) {
  Sha256Hasher& h = MapHasher();
  h.Update(kValueTag);
  std::string count(8, '\0');
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: 258 entries give six zero bytes, then 1 and 2.
    count[static_cast<size_t>(i)] = static_cast<char>(uint64_t{entries.size()} >> (56 - 8 * i));
  }
  h.Update(count);
  for (const MapEntry& e : entries) {
    h.Update(Bytes(e.object_id));
    h.Update(Bytes(e.digest));
  }
  return h.Finish();
}

Hash MapLeafHash(std::string_view key, std::string_view value_digest) {
  Sha256Hasher& h = MapHasher();
  h.Update(kLeafTag);
  h.Update(key);
  h.Update(value_digest);
  return h.Finish();
}

Hash MapNodeHash(std::string_view left, std::string_view right) {
  Hash out(kHashSize, '\0');
  MapNodeHashTo(out.data(), left, right);
  return out;
}

void MapNodeHashTo(char* out, std::string_view left, std::string_view right) {
  // One update of the whole input: the digest's per-call cost is as large
  // as hashing these 78 bytes.
  std::array<char, kNodeTag.size() + 2 * kHashSize> in;
  // Both inputs are copied before out is written, which is what lets out overlap either. Exactly
  // 32 bytes are read from each, whatever its size.
  std::memcpy(in.data(), kNodeTag.data(), kNodeTag.size());
  std::memcpy(in.data() + kNodeTag.size(), left.data(), kHashSize);
  std::memcpy(in.data() + kNodeTag.size() + kHashSize, right.data(), kHashSize);
  Sha256Hasher& h = MapHasher();
  h.Update({in.data(), in.size()});
  h.FinishTo(out);
}

const Hash& MapEmptyHash(int depth) {
  // Built on first use; the language makes this initialisation thread-safe. depth must lie in 0 to
  // 256.
  static const std::array<Hash, kMapDepth + 1> empty = MakeEmptyHashes();
  return empty[static_cast<size_t>(depth)];
}

std::string MapProof::Encode() const {
  std::string out(Bytes(bitmap));
  for (const Hash& s : siblings) out += s;
  return out;
}

Result<MapProof> MapProof::Decode(std::string_view bytes) {
  // 32 bytes is a proof with no siblings, 96 one with two. Whether the bitmap agrees with that
  // count is left to MapProofRoot.
  if (bytes.size() < 32 || (bytes.size() - 32) % kHashSize != 0) {
    return InvalidArgumentError("a map proof is 32 bytes of bitmap and 32 bytes per sibling, not " +
                                std::to_string(bytes.size()) + " bytes");
  }
  MapProof p;
  for (size_t i = 0; i < 32; ++i) p.bitmap[i] = static_cast<uint8_t>(bytes[i]);
  for (size_t at = 32; at < bytes.size(); at += kHashSize) {
    p.siblings.emplace_back(bytes.substr(at, kHashSize));
  }
  return p;
}

Result<Hash> MapProofRoot(std::string_view key, std::string_view leaf_hash,
                          const MapProof& proof) {
  if (key.size() != kHashSize) return InvalidArgumentError("map key is not 32 bytes");
  if (leaf_hash.size() != kHashSize) return InvalidArgumentError("leaf hash is not 32 bytes");
  Hash h(leaf_hash);
  size_t next = 0;
  // d is the depth of both h and its sibling; key bit d - 1 says which side h is on. Siblings are
  // taken in this climbing order, hence deepest first.
  for (int d = kMapDepth; d >= 1; --d) {
    const Hash* sibling = &MapEmptyHash(d);
    if (BitmapBit(proof.bitmap, d - 1)) {
      if (next == proof.siblings.size()) {
        return InvalidArgumentError("the map proof's bitmap marks more siblings than it lists");
      }
      sibling = &proof.siblings[next++];
      // A proof may be filled in without Decode, and the node hash copies 32 bytes regardless.
      if (sibling->size() != kHashSize) {
        return InvalidArgumentError("map proof sibling at depth " + std::to_string(d) +
                                    " is not 32 bytes");
      }
      if (*sibling == MapEmptyHash(d)) {
        return InvalidArgumentError("map proof lists the empty hash at depth " + std::to_string(d));
      }
    }
    h = MapKeyBit(key, d - 1) == 0 ? MapNodeHash(h, *sibling) : MapNodeHash(*sibling, h);
  }
  // Leftover siblings never reach h, so without this check a padded proof would give the same
  // root.
  if (next != proof.siblings.size()) {
    return InvalidArgumentError("the map proof lists more siblings than its bitmap marks");
  }
  return h;
}

Status VerifyMapProof(std::string_view root, std::string_view header_id,
                      std::span<const MapEntry> entries, const MapProof& proof) {
  if (root.size() != kHashSize) return InvalidArgumentError("map root is not 32 bytes");
  if (!MapEntriesOrdered(entries)) {
    return InvalidArgumentError("the entries are not in strictly increasing ObjectId order");
  }
  const Hash key = MapKey(header_id);
  // Absence starts from the empty leaf, not from a leaf hash over a zero count.
  const Hash leaf = entries.empty() ? MapEmptyHash(kMapDepth)
                                    : MapLeafHash(key, MapValueDigest(entries));
  Result<Hash> got = MapProofRoot(key, leaf, proof);
  if (!got) return std::unexpected(got.error());
  if (*got != root) {
    return InvalidArgumentError(entries.empty()
                                    ? "the map proof does not prove the id absent under this root"
                                    : "the map proof does not lead to this root for these entries");
  }
  return {};
}

}  // namespace pm::merkle
