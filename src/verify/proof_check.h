// Checking an answer of GET /dsu/merkle_proof/:hash as a client must: the
// leaf hash is computed here from the record's header id and sequence number
// (merkle/content.h); the tree size and the root are taken only from the
// signed head, which must open with the trusted verifier key and name that
// key's name as its origin; the fold is pm-merkle-sha256-v1 (merkle/proof.h).
// Fields of the answer that repeat the head (tree_size, root) or the leaf
// (leaf_hash) must agree with it, so a mismatch is reported, not overlooked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/content.h"
#include "merkle/head.h"
#include "note/ed25519.h"

namespace pm::verify {

// What a proof established.
struct Verified {
  merkle::Hash leaf_hash;
  uint64_t leaf_index = 0;
  merkle::TreeHead head;  // the signed head: origin, size, root, time
};

// The head of a signed state note, opened with trusted: it must open, parse
// and name the key's name as its origin. The error says which failed.
[[nodiscard]] Result<merkle::TreeHead> OpenHead(std::string_view note,
                                                const note::Verifier& trusted);

// The leaf hash of a data point with this header id and sequence number.
merkle::Hash LeafHashOf(std::string_view id, int64_t sequence_id);

// Checks answer (the JSON text) for the record (id, sequence_id) against
// trusted. The error says exactly which check failed.
Result<Verified> CheckProofAnswer(std::string_view answer, const note::Verifier& trusted,
                                  std::string_view id, int64_t sequence_id);

}  // namespace pm::verify
