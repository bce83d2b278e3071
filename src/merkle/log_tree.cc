/*
 * Sorts the records by creation time, then ObjectId, and hands their leaf hashes to the tree
 * builder in that order.
 */
#include "merkle/log_tree.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace pm::merkle {

Result<MerkleTree> TreeOfRecords(std::vector<RecordLeaf> leaves) {
  std::ranges::sort(leaves, [](const RecordLeaf& a, const RecordLeaf& b) {
    return std::tie(a.created, a.oid) < std::tie(b.created, b.oid);
  });
  std::vector<Hash> hashes;
  hashes.reserve(leaves.size());
  // Moving is fine: leaves is this function's own.
  for (RecordLeaf& l : leaves) hashes.push_back(std::move(l.leaf));
  return NewTreeOverLeafHashes(std::move(hashes));
}

}  // namespace pm::merkle
