/*
 * Decides whether what the stored tiles say agrees with a checkpoint, and words the reason when it
 * does not. Results have two layers: an error means the tiles could not be read, while a value
 * holding text means the log is to be refused. The two proof checks first tie the root of the
 * requested size to the latest checkpoint through ProvedRoot, and then test the caller's proof
 * against that root.
 */
#include "tlog/serve_check.h"

#include <vector>

#include "tlog/proof.h"

namespace pm::tlog {
namespace {

std::string Sized(uint64_t size) { return "tree of size " + std::to_string(size); }

// The stored root of the tree of size, proved against latest: equal at its
// size, else by the consistency proof from size to latest.size drawn from
// the same tiles. nullopt with *why set when it is not.
Result<std::optional<Hash>> ProvedRoot(uint64_t size, const Checkpoint& latest, HashReader& stored,
                                       std::string* why) {
  // At the checkpoint's own size its root is taken as it stands, with no tile read.
  if (size == latest.size) return std::optional<Hash>(latest.root);
  Result<Hash> root = TreeRoot(size, stored);
  if (!root) return std::unexpected(std::move(root.error()));
  Result<std::vector<Hash>> proof = ConsistencyProof(size, latest.size, stored);
  if (!proof) return std::unexpected(std::move(proof.error()));
  // For size 5 under a checkpoint of 8, the root of 5 is computed from the tiles and must be
  // proved a prefix of the 8 leaves.
  if (!VerifyConsistency(size, latest.size, *root, latest.root, *proof)) {
    *why = "holds tiles whose " + Sized(size) + " is not a prefix of the " + Sized(latest.size) +
           " of its checkpoint";
    return std::optional<Hash>();
  }
  return std::optional<Hash>(*root);
}

}  // namespace

Result<Refusal> CheckpointRefusal(const std::optional<SeenCheckpoint>& seen,
                                  const Checkpoint& checkpoint, HashReader& stored) {
  // With 10 seen, a checkpoint of 8 is refused here, one of 10 is settled by comparing roots, and
  // one of 15 goes on to the tiles.
  if (seen && checkpoint.size < seen->size) {
    return Refusal("holds the checkpoint of size " + std::to_string(checkpoint.size) +
                   ", older than the one of size " + std::to_string(seen->size) +
                   " this process served or signed");
  }
  if (seen && checkpoint.size == seen->size) {
    if (checkpoint.root == seen->root) return Refusal();
    return Refusal("holds a checkpoint of size " + std::to_string(checkpoint.size) +
                   " with another root than the one this process served or signed");
  }
  // Reached for a larger checkpoint or when nothing was seen yet; the first one must match its
  // tiles too.
  Result<Hash> root = TreeRoot(checkpoint.size, stored);
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root != checkpoint.root) {
    return Refusal("holds tiles whose " + Sized(checkpoint.size) +
                   " does not have the root of its checkpoint");
  }
  if (!seen) return Refusal();
  // The seen size is below the checkpoint's here, so it lies within the stored tree.
  Result<Hash> seen_root = TreeRoot(seen->size, stored);
  if (!seen_root) return std::unexpected(std::move(seen_root.error()));
  if (*seen_root != seen->root) {
    return Refusal("holds the checkpoint of size " + std::to_string(checkpoint.size) +
                   ", inconsistent with the one of size " + std::to_string(seen->size) +
                   " this process served or signed");
  }
  return Refusal();
}

Result<Refusal> InclusionRefusal(uint64_t index, uint64_t size, std::span<const Hash> proof,
                                 const Checkpoint& latest, HashReader& stored) {
  std::string why;
  Result<std::optional<Hash>> root = ProvedRoot(size, latest, stored, &why);
  if (!root) return std::unexpected(std::move(root.error()));
  // The outer result holds a value but the inner one is empty: the tiles were read and contradict
  // the checkpoint.
  if (!*root) return Refusal(why);
  Result<std::vector<Hash>> leaf = stored.ReadHashes(0, index, 1);
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  if (!VerifyInclusion(index, size, leaf->front(), proof, **root)) {
    return Refusal("holds tiles whose inclusion proof of entry " + std::to_string(index) +
                   " in the " + Sized(size) + " does not lead to the root of its checkpoint");
  }
  return Refusal();
}

Result<Refusal> ConsistencyRefusal(uint64_t old_size, uint64_t new_size,
                                   std::span<const Hash> proof, const Checkpoint& latest,
                                   HashReader& stored) {
  if (old_size == 0) return Refusal();  // the empty tree is a prefix of every tree
  std::string why;
  // For old size 3, new size 5 and a checkpoint of 8, this ties 5 to 8; the caller's proof then
  // has to tie 3 to 5.
  Result<std::optional<Hash>> new_root = ProvedRoot(new_size, latest, stored, &why);
  if (!new_root) return std::unexpected(std::move(new_root.error()));
  if (!*new_root) return Refusal(why);
  Result<Hash> old_root = TreeRoot(old_size, stored);
  if (!old_root) return std::unexpected(std::move(old_root.error()));
  if (!VerifyConsistency(old_size, new_size, *old_root, **new_root, proof)) {
    return Refusal("holds tiles whose consistency proof from the " + Sized(old_size) +
                   " to the " + Sized(new_size) + " does not lead to the root of its checkpoint");
  }
  return Refusal();
}

}  // namespace pm::tlog
