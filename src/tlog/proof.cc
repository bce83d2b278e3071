/*
 * Builds Merkle proofs from stored tile hashes, and checks such proofs without access to a log.
 * The building side splits a range at the largest power of two below its length, recurses into the
 * part that holds the leaf or the old tree's edge, and appends the other part's hash on the way
 * back, so proofs run from the bottom up. RangeHash supplies those hashes from complete subtrees.
 * The verifying side climbs in the same order, with the bits of fn and sn telling on which side
 * each hash belongs.
 */
#include "tlog/proof.h"

#include <bit>
#include <string>

namespace pm::tlog {
namespace {

// The largest power of two below n (n >= 2).
uint64_t SplitPoint(uint64_t n) { return std::bit_floor(n - 1); }

// MTH of the complete subtree of 2^height leaves with index j at that height:
// 2^(height mod 8) stored hashes of the tile level below, hashed together.
Result<Hash> CompleteSubtree(HashReader& hashes, int height, uint64_t j) {
  // Height 10 with j = 3 gives level 1, rest 2 and count 4, so hashes 12 to 15 of level 1 are
  // read; they cover leaves 3072 to 4095.
  int level = height / kTileHeight;
  int rest = height % kTileHeight;
  uint64_t count = uint64_t{1} << rest;
  Result<std::vector<Hash>> row = hashes.ReadHashes(level, j << rest, count);
  if (!row) return std::unexpected(row.error());
  if (row->size() != count) return InternalError("hash reader gave a row of the wrong length");
  // Pairs are hashed into the front of the same row. Slot i is written after 2i and 2i + 1 were
  // read, and later pairs lie beyond it, so no input is overwritten too early.
  for (; count > 1; count /= 2) {
    for (uint64_t i = 0; i < count / 2; ++i) (*row)[i] = NodeHash((*row)[2 * i], (*row)[2 * i + 1]);
  }
  return std::move((*row)[0]);
}

// MTH(D[begin:end]) for a range RFC 6962's recursion meets: begin is a
// multiple of the largest power of two not above end - begin.
Result<Hash> RangeHash(HashReader& hashes, uint64_t begin, uint64_t end) {
  // The range must not be empty: 0 is not a power of two and would be split without end. For [0,
  // 7) the recursion reads the complete subtrees [0, 4), [4, 6) and [6, 7).
  uint64_t n = end - begin;
  if (std::has_single_bit(n)) {
    int height = std::countr_zero(n);
    return CompleteSubtree(hashes, height, begin >> height);
  }
  uint64_t k = SplitPoint(n);
  Result<Hash> left = RangeHash(hashes, begin, begin + k);
  if (!left) return left;
  Result<Hash> right = RangeHash(hashes, begin + k, end);
  if (!right) return right;
  return NodeHash(*left, *right);
}

// PATH(m, D[begin:end]) of RFC 9162 §2.1.3.1, appended to out.
Status AppendPath(HashReader& hashes, uint64_t m, uint64_t begin, uint64_t end,
                  std::vector<Hash>& out) {
  uint64_t n = end - begin;
  if (n <= 1) return {};
  uint64_t k = SplitPoint(n);
  Result<Hash> sibling;
  // The recursion comes before the push, which puts the sibling nearest the leaf first. Leaf 5 of
  // 7 gives [4, 5), then [6, 7), then [0, 4).
  if (m < k) {
    if (Status s = AppendPath(hashes, m, begin, begin + k, out); !s) return s;
    sibling = RangeHash(hashes, begin + k, end);
  } else {
    if (Status s = AppendPath(hashes, m - k, begin + k, end, out); !s) return s;
    sibling = RangeHash(hashes, begin, begin + k);
  }
  if (!sibling) return std::unexpected(sibling.error());
  out.push_back(std::move(*sibling));
  return {};
}

// SUBPROOF(m, D[begin:end], whole) of RFC 9162 §2.1.4.1, appended to out.
Status AppendSubproof(HashReader& hashes, uint64_t m, uint64_t begin, uint64_t end, bool whole,
                      std::vector<Hash>& out) {
  uint64_t n = end - begin;
  if (m == n) {
    // Here the range is the entire old tree, whose root the verifier already has, so it is left
    // out of the proof.
    if (whole) return {};
    Result<Hash> h = RangeHash(hashes, begin, end);
    if (!h) return std::unexpected(h.error());
    out.push_back(std::move(*h));
    return {};
  }
  uint64_t k = SplitPoint(n);
  Result<Hash> sibling;
  // The left part keeps whole, as it still starts at leaf 0 and may turn out to be the old tree.
  // Going right clears it, since what remains is only a piece of the old tree and its hash must be
  // sent. From 3 to 7 the proof is [2, 3), [3, 4), [0, 2), [4, 7); from 4 to 7 it is just [4, 7).
  if (m <= k) {
    if (Status s = AppendSubproof(hashes, m, begin, begin + k, whole, out); !s) return s;
    sibling = RangeHash(hashes, begin + k, end);
  } else {
    if (Status s = AppendSubproof(hashes, m - k, begin + k, end, false, out); !s) return s;
    sibling = RangeHash(hashes, begin, begin + k);
  }
  if (!sibling) return std::unexpected(sibling.error());
  out.push_back(std::move(*sibling));
  return {};
}

std::string Sizes(uint64_t a, uint64_t b) { return std::to_string(a) + " and " + std::to_string(b); }

}  // namespace

Result<Hash> TreeRoot(uint64_t size, HashReader& hashes) {
  if (size > hashes.TreeSize()) {
    return InvalidArgumentError("tree size " + std::to_string(size) + " is beyond the log's " +
                                std::to_string(hashes.TreeSize()));
  }
  // RangeHash needs at least one leaf, so the empty tree is answered here.
  if (size == 0) return EmptyRoot();
  return RangeHash(hashes, 0, size);
}

Result<std::vector<Hash>> InclusionProof(uint64_t index, uint64_t size, HashReader& hashes) {
  if (index >= size) {
    return InvalidArgumentError("index " + std::to_string(index) + " is not below the tree size " +
                                std::to_string(size));
  }
  if (size > hashes.TreeSize()) {
    return InvalidArgumentError("tree size " + std::to_string(size) + " is beyond the log's " +
                                std::to_string(hashes.TreeSize()));
  }
  std::vector<Hash> proof;
  if (Status s = AppendPath(hashes, index, 0, size, proof); !s) return std::unexpected(s.error());
  return proof;
}

Result<std::vector<Hash>> ConsistencyProof(uint64_t old_size, uint64_t new_size,
                                           HashReader& hashes) {
  if (old_size > new_size) {
    return InvalidArgumentError("old size " + std::to_string(old_size) +
                                " is beyond the new size " + std::to_string(new_size));
  }
  if (new_size > hashes.TreeSize()) {
    return InvalidArgumentError("tree size " + std::to_string(new_size) + " is beyond the log's " +
                                std::to_string(hashes.TreeSize()));
  }
  std::vector<Hash> proof;
  if (old_size == 0 || old_size == new_size) return proof;
  if (Status s = AppendSubproof(hashes, old_size, 0, new_size, true, proof); !s) {
    return std::unexpected(s.error());
  }
  return proof;
}

Status VerifyInclusion(uint64_t index, uint64_t size, const Hash& leaf_hash,
                       std::span<const Hash> proof, const Hash& root) {
  if (index >= size) {
    return InvalidArgumentError("index " + std::to_string(index) + " is not below the tree size " +
                                std::to_string(size));
  }
  // fn is the position of the current node in its level and sn that of the level's last node; both
  // are halved with each step up. Leaf 5 of 7 starts at (5, 6) and goes through (2, 3) and (1, 1)
  // to (0, 0), using three hashes.
  uint64_t fn = index;
  uint64_t sn = size - 1;
  Hash r = leaf_hash;
  for (const Hash& p : proof) {
    if (p.size() != kHashSize) return InvalidArgumentError("a proof hash is not 32 bytes");
    // At sn 0 the root has been reached, so a further hash has no place. A tree of one leaf starts
    // there and takes an empty proof.
    if (sn == 0) return InvalidArgumentError("the inclusion proof is too long");
    // The proof hash goes on the left when the node is a right child, or when it is the last of
    // its level.
    if ((fn & 1) == 1 || fn == sn) {
      r = NodeHash(p, r);
      // A last node at an even position has no right sibling and rises unchanged, so those levels
      // use up no hash. Leaf 6 of 7 goes from (6, 6) to (3, 3) here and is combined next with [0,
      // 4).
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = NodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0) return InvalidArgumentError("the inclusion proof is too short");
  if (r != root) return InvalidArgumentError("the inclusion proof does not lead to the root");
  return {};
}

Status VerifyConsistency(uint64_t old_size, uint64_t new_size, const Hash& old_root,
                         const Hash& new_root, std::span<const Hash> proof) {
  if (old_size > new_size) {
    return InvalidArgumentError("old size " + Sizes(old_size, new_size) + ": the log shrank");
  }
  if (old_size == new_size) {
    if (!proof.empty()) return InvalidArgumentError("a proof between equal sizes must be empty");
    if (old_root != new_root) return InvalidArgumentError("equal sizes with different roots");
    return {};
  }
  if (old_size == 0) {
    if (!proof.empty()) return InvalidArgumentError("a proof from the empty log must be empty");
    return {};
  }
  // Between two different non-zero sizes at least one hash is needed. The check also keeps path[0]
  // below from reading an empty vector when the old size is not a power of two.
  if (proof.empty()) return InvalidArgumentError("the consistency proof is empty");
  for (const Hash& p : proof) {
    if (p.size() != kHashSize) return InvalidArgumentError("a proof hash is not 32 bytes");
  }
  // RFC 9162 §2.1.4.2; an old size that is a power of two starts from its
  // own root, which the proof leaves out.
  std::vector<Hash> path;
  if (std::has_single_bit(old_size)) path.push_back(old_root);
  path.insert(path.end(), proof.begin(), proof.end());
  uint64_t fn = old_size - 1;
  uint64_t sn = new_size - 1;
  // Skips the levels where the old tree's last node is a right child, up to the complete subtree
  // the path starts with. From 6 to 8, (5, 7) becomes (2, 3), and path[0] is the hash of [4, 6).
  // The loop ends because fn reaches 0 at the latest.
  while ((fn & 1) == 1) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = path[0];
  Hash sr = path[0];
  // One pass rebuilds both roots from the common start. Hashes on the left belong to both trees;
  // those on the right hold leaves added since and go into sr alone. From 3 to 7, [0, 2) enters
  // both, while [3, 4) and [4, 7) enter only sr.
  for (size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return InvalidArgumentError("the consistency proof is too long");
    if ((fn & 1) == 1 || fn == sn) {
      fr = NodeHash(c, fr);
      sr = NodeHash(c, sr);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = NodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // Both roots are compared only after the climb has reached the top of the new tree, so a proof
  // cut short is reported as such.
  if (sn != 0) return InvalidArgumentError("the consistency proof is too short");
  if (fr != old_root) return InvalidArgumentError("the consistency proof does not lead to the old root");
  if (sr != new_root) return InvalidArgumentError("the consistency proof does not lead to the new root");
  return {};
}

}  // namespace pm::tlog
