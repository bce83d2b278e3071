/*
 * Checks a proof answer for one record by deriving what it can and holding the answer's claims
 * against that. CheckProofAnswer opens the answer's head through OpenHead, computes the leaf hash
 * with LeafHashOf, and folds the path from that leaf to the head's root. The leaf index and the
 * path have no second source, so the range check and the fold are what test them.
 */
#include "verify/proof_check.h"

#include "codec/hex.h"
#include "merkle/proof.h"
#include "merkle/proof_answer.h"
#include "merkle/sha256.h"
#include "note/open.h"

namespace pm::verify {
namespace {

Result<merkle::Hash> hashFromHex(std::string_view hex, std::string_view what) {
  // Lower case only, as the service writes them: one text per hash.
  auto bytes = codec::HexDecode(hex);
  // Writing the bytes back finds upper case: an "AB" that decodes comes back as "ab" and no longer
  // equals the text.
  if (!bytes || bytes->size() != merkle::kHashSize || codec::HexEncode(*bytes) != hex) {
    return InvalidArgumentError(std::string(what) + " is not 64 lower-case hexadecimal digits");
  }
  return std::move(*bytes);
}

}  // namespace

Result<merkle::TreeHead> OpenHead(std::string_view note, const note::Verifier& trusted) {
  auto text = note::OpenNote(note, trusted);
  if (!text) return InvalidArgumentError("the head: " + text.error().message);
  auto head = merkle::ParseHeadText(*text);
  if (!head) return InvalidArgumentError("the signed head: " + head.error().message);
  if (head->origin != trusted.name()) {
    return InvalidArgumentError("the signed head's origin \"" + head->origin +
                                "\" is not the key's name \"" + trusted.name() + "\"");
  }
  return head;
}

merkle::Hash LeafHashOf(std::string_view id, int64_t sequence_id) {
  merkle::M_DataPoint m;
  // Just these two fields are set and the rest keep their defaults, so records that agree in both
  // have the same leaf hash, whatever else they hold.
  m.Header.ID = id;
  m.Header.AdditionalProperties.SequenceID = sequence_id;
  std::string text;
  merkle::TestContent(std::move(m)).AppendLeafText(text);
  return merkle::Sha256(text);
}

Result<Verified> CheckProofAnswer(std::string_view answer, const note::Verifier& trusted,
                                  std::string_view id, int64_t sequence_id) {
  auto a = merkle::ParseProofAnswer(answer);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->tree_alg != merkle::kTreeAlgorithm) {
    return InvalidArgumentError("the answer's tree algorithm is \"" + a->tree_alg + "\", not " +
                     std::string(merkle::kTreeAlgorithm));
  }

  auto head = OpenHead(a->head, trusted);
  if (!head) return std::unexpected(std::move(head.error()));

  Verified v;
  v.leaf_hash = LeafHashOf(id, sequence_id);
  auto claimed_leaf = hashFromHex(a->leaf_hash, "the answer's leaf_hash");
  if (!claimed_leaf) return std::unexpected(std::move(claimed_leaf.error()));
  if (*claimed_leaf != v.leaf_hash) {
    return InvalidArgumentError("the answer is for leaf hash " + a->leaf_hash + ", not for this record's " +
                     codec::HexEncode(v.leaf_hash));
  }
  auto claimed_root = hashFromHex(a->root, "the answer's root");
  if (!claimed_root) return std::unexpected(std::move(claimed_root.error()));
  if (*claimed_root != head->root) return InvalidArgumentError("the answer's root is not the signed head's root");
  // The sign is tested before the cast, since -1 as uint64_t would become 18446744073709551615.
  // The same holds for leaf_index below, where a tree of 8 leaves admits 0 to 7.
  if (a->tree_size < 0 || static_cast<uint64_t>(a->tree_size) != head->tree_size) {
    return InvalidArgumentError("the answer's tree_size " + std::to_string(a->tree_size) +
                     " is not the signed head's " + std::to_string(head->tree_size));
  }
  if (a->leaf_index < 0 || static_cast<uint64_t>(a->leaf_index) >= head->tree_size) {
    return InvalidArgumentError("leaf_index " + std::to_string(a->leaf_index) + " is not in 0.." +
                     std::to_string(head->tree_size - 1));
  }
  v.leaf_index = static_cast<uint64_t>(a->leaf_index);

  std::vector<merkle::Hash> path;
  path.reserve(a->path.size());
  for (size_t k = 0; k < a->path.size(); ++k) {
    auto h = hashFromHex(a->path[k], "path entry " + std::to_string(k));
    if (!h) return std::unexpected(std::move(h.error()));
    path.push_back(std::move(*h));
  }
  // The fold takes the leaf computed here and the signed head's size and root, not the answer's
  // copies of them.
  if (auto st = merkle::VerifyInclusion(v.leaf_hash, v.leaf_index, head->tree_size, path, head->root);
      !st) {
    return InvalidArgumentError("the inclusion proof: " + st.error().message);
  }
  // Moved only now, since the checks above still read head.
  v.head = std::move(*head);
  return v;
}

}  // namespace pm::verify
