// Inclusion and consistency proofs of the change log, RFC 9162 §2.1.3 and
// §2.1.4, computed from stored tile hashes (tlog/integrate.h's HashReader),
// and their verification, as pm-verify and tests use it.
//
// A tree of size m <= the reader's size is served too: its complete
// subtrees are stored hashes of the larger tree, and the rest is hashed
// from them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "tlog/hash.h"
#include "tlog/integrate.h"

namespace pm::tlog {

// RFC 6962 MTH of the first size leaves; size <= hashes.TreeSize().
[[nodiscard]] Result<Hash> TreeRoot(uint64_t size, HashReader& hashes);

// The inclusion proof of leaf index in the tree of size leaves.
// Errors: kInvalidArgument unless index < size <= hashes.TreeSize().
[[nodiscard]] Result<std::vector<Hash>> InclusionProof(uint64_t index, uint64_t size,
                                                       HashReader& hashes);

// The consistency proof from the tree of old_size leaves to that of
// new_size; empty when old_size is 0 or equal to new_size.
// Errors: kInvalidArgument unless old_size <= new_size <= hashes.TreeSize().
[[nodiscard]] Result<std::vector<Hash>> ConsistencyProof(uint64_t old_size, uint64_t new_size,
                                                         HashReader& hashes);

// Checks proof for leaf_hash at index in the tree of size with root.
// Errors (kInvalidArgument) say what failed: index not below size, a proof
// of the wrong length, a root that does not match.
[[nodiscard]] Status VerifyInclusion(uint64_t index, uint64_t size, const Hash& leaf_hash,
                                     std::span<const Hash> proof, const Hash& root);

// Checks that the tree of new_size with new_root extends the tree of
// old_size with old_root. An old size of 0 is consistent with anything
// (empty proof); equal sizes need equal roots and an empty proof.
[[nodiscard]] Status VerifyConsistency(uint64_t old_size, uint64_t new_size, const Hash& old_root,
                                       const Hash& new_root, std::span<const Hash> proof);

}  // namespace pm::tlog
