// Inclusion proofs over the integrity tree (algorithm pm-merkle-sha256-v1).
//
// The tree has no domain separation: a pair node is SHA-256(left ‖ right),
// and the odd last node of a level gets a single-child parent SHA-256(node),
// so a one-leaf tree's root is SHA-256(leaf hash). A proof of leaf i of a
// tree of n leaves is the list of sibling hashes met on the way from the leaf
// to the root, one per pair step; a single-child step needs no hash, so the
// path's length follows from (i, n) alone.
//
// The fold (VerifyInclusion), from the leaf hash h:
//   n = 1: root = SHA-256(h), empty path.
//   else, with w = n, while w > 1:
//     i odd:       h = SHA-256(s ‖ h), s the next path hash
//     i = w - 1:   h = SHA-256(h)
//     otherwise:   h = SHA-256(h ‖ s)
//     i = ⌊i/2⌋, w = ⌈w/2⌉
//   every path hash used, and h = root.
// A verifier must compute h itself from the record's leaf text: a leaf hash
// or leaf text taken from the server proves nothing, since an interior hash
// can be presented as a leaf of a shorter path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/sha256.h"
#include "merkle/tree.h"

namespace pm::merkle {

// The name under which this tree shape and fold are published.
inline constexpr std::string_view kTreeAlgorithm = "pm-merkle-sha256-v1";

struct InclusionProof {
  uint64_t leaf_index = 0;  // position among the leaves, from 0
  uint64_t tree_size = 0;   // number of leaves
  Hash leaf_hash;
  std::vector<Hash> path;   // sibling hashes, leaf to root
  Hash root;
};

// The proof of the first leaf (in leaf order) whose hash is leaf_hash, or
// nullopt when no leaf has it (an interior node's hash included). Works on a
// tree from NewTree and on one put together from stored rows alike: both link
// every node to its parent, and the leaves are the entries of Leafs marked as
// leaves, in order.
std::optional<InclusionProof> ProveInclusion(const MerkleTree& tree, const Hash& leaf_hash);

// The number of leaves of tree: the entries of Leafs marked as leaves.
uint64_t TreeSize(const MerkleTree& tree);

// The number of path hashes a proof of leaf index in a tree of size leaves
// holds; index < size.
size_t InclusionPathLength(uint64_t index, uint64_t size);

// Runs the fold and compares with root. Errors say what failed: index not
// below size, a hash that is not 32 bytes, a path of the wrong length, or a
// root that differs.
Status VerifyInclusion(std::string_view leaf_hash, uint64_t index, uint64_t size,
                       std::span<const Hash> path, std::string_view root);

}  // namespace pm::merkle
