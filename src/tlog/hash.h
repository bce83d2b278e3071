// The hashes of the change log: RFC 6962 §2.1 with SHA-256, so that every
// standard transparency-log client computes the same roots and proofs.
#pragma once

#include <string_view>

#include "merkle/sha256.h"

namespace pm::tlog {

// 32 bytes held as a byte string, the same type as the integrity tree's.
using Hash = merkle::Hash;
inline constexpr size_t kHashSize = merkle::kHashSize;

// SHA-256(0x00 ‖ entry): the hash of one log entry (a leaf).
Hash LeafHash(std::string_view entry);

// SHA-256(0x01 ‖ left ‖ right): an interior node.
Hash NodeHash(const Hash& left, const Hash& right);

// SHA-256 of nothing: the root of the empty log.
Hash EmptyRoot();

}  // namespace pm::tlog
