/*
 * Makes and checks proofs that a leaf lies under a root. ProveInclusion follows parent links in a
 * real tree, while VerifyInclusion has no tree and derives the same steps from index and size.
 * InclusionPathLength walks the levels exactly as the fold does, and the two loops must stay in
 * step.
 */
#include "merkle/proof.h"

#include <string>

namespace pm::merkle {

std::optional<InclusionProof> ProveInclusion(const MerkleTree& tree, const Hash& leaf_hash) {
  InclusionProof proof;
  const Node* found = nullptr;
  uint64_t leaves = 0;
  // The loop goes on after the hit, because the full count of leaves becomes tree_size.
  for (const Node* n : tree.Leafs) {
    if (!n->leaf) continue;
    if (found == nullptr && n->Hash == leaf_hash) {
      found = n;
      proof.leaf_index = leaves;
    }
    ++leaves;
  }
  if (found == nullptr) return std::nullopt;
  proof.tree_size = leaves;
  proof.leaf_hash = found->Hash;
  const Node* n = found;
  for (; n->Parent != nullptr; n = n->Parent) {
    const Node& p = *n->Parent;
    if (p.Right == nullptr) continue;  // single-child step
    proof.path.push_back(p.Left == n ? p.Right->Hash : p.Left->Hash);
  }
  // The walk stopped at the node without a parent, so n is the root.
  proof.root = n->Hash;
  return proof;
}

uint64_t TreeSize(const MerkleTree& tree) {
  uint64_t leaves = 0;
  for (const Node* n : tree.Leafs) leaves += n->leaf ? 1 : 0;
  return leaves;
}

size_t InclusionPathLength(uint64_t index, uint64_t size) {
  size_t length = 0;
  // Index 4 of 5 goes (4,5), (2,3), (1,2): the first two are odd last nodes and need no hash, the
  // third is a right child, so the length is 1.
  for (uint64_t i = index, w = size; w > 1; i /= 2, w = w / 2 + w % 2) {
    if (i % 2 == 1 || i != w - 1) ++length;
  }
  return length;
}

Status VerifyInclusion(std::string_view leaf_hash, uint64_t index, uint64_t size,
                       std::span<const Hash> path, std::string_view root) {
  if (index >= size) {
    return InvalidArgumentError("leaf index " + std::to_string(index) + " is not below the tree size " +
                     std::to_string(size));
  }
  if (leaf_hash.size() != kHashSize) return InvalidArgumentError("leaf hash is not 32 bytes");
  if (root.size() != kHashSize) return InvalidArgumentError("root is not 32 bytes");
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k].size() != kHashSize) {
      return InvalidArgumentError("path hash " + std::to_string(k) + " is not 32 bytes");
    }
  }
  // With the length equal to want, path[next++] in the fold stays in range and no hash is left
  // over.
  const size_t want = InclusionPathLength(index, size);
  if (path.size() != want) {
    return InvalidArgumentError("path has " + std::to_string(path.size()) + " hashes, leaf " +
                     std::to_string(index) + " of " + std::to_string(size) + " needs " +
                     std::to_string(want));
  }
  // This is the root for a single leaf, whose parent has one child; larger trees start again from
  // the leaf hash itself.
  Hash h = Sha256(leaf_hash);
  if (size > 1) {
    h = Hash(leaf_hash);
    size_t next = 0;
    for (uint64_t i = index, w = size; w > 1; i /= 2, w = w / 2 + w % 2) {
      if (i % 2 == 1) {
        h = Sha256(path[next++], h);
      } else if (i == w - 1) {
        h = Sha256(h);
      } else {
        h = Sha256(h, path[next++]);
      }
    }
  }
  if (h != root) return InvalidArgumentError("the path does not lead to the root");
  return {};
}

}  // namespace pm::merkle
