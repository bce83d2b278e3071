#include "verify/proof_check.h"

#include <simdjson.h>

#include "codec/hex.h"
#include "merkle/proof.h"
#include "merkle/sha256.h"
#include "note/open.h"

namespace pm::verify {
namespace {

namespace dom = simdjson::dom;

Result<std::string> stringField(dom::object o, std::string_view key) {
  std::string_view v;
  if (o[key].get_string().get(v) != simdjson::SUCCESS) {
    return MakeError("the answer has no string \"" + std::string(key) + "\"");
  }
  return std::string(v);
}

Result<int64_t> intField(dom::object o, std::string_view key) {
  int64_t v = 0;
  if (o[key].get_int64().get(v) != simdjson::SUCCESS) {
    return MakeError("the answer has no integer \"" + std::string(key) + "\"");
  }
  return v;
}

Result<merkle::Hash> hashFromHex(std::string_view hex, std::string_view what) {
  auto bytes = codec::HexDecode(hex);
  if (!bytes || bytes->size() != merkle::kHashSize) {
    return MakeError(std::string(what) + " is not 64 hexadecimal digits");
  }
  return std::move(*bytes);
}

}  // namespace

Result<ProofAnswer> ParseProofAnswer(std::string_view json) {
  dom::parser parser;
  dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(json)).get(doc); err != simdjson::SUCCESS) {
    return MakeError(std::string("the answer is not JSON: ") + simdjson::error_message(err));
  }
  dom::object o;
  if (doc.get_object().get(o) != simdjson::SUCCESS) return MakeError("the answer is not an object");
  ProofAnswer a;
  auto alg = stringField(o, "tree_alg");
  if (!alg) return std::unexpected(std::move(alg.error()));
  auto index = intField(o, "leaf_index");
  if (!index) return std::unexpected(std::move(index.error()));
  auto size = intField(o, "tree_size");
  if (!size) return std::unexpected(std::move(size.error()));
  auto leaf = stringField(o, "leaf_hash");
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  auto root = stringField(o, "root");
  if (!root) return std::unexpected(std::move(root.error()));
  auto head = stringField(o, "head");
  if (!head) return std::unexpected(std::move(head.error()));
  a.tree_alg = std::move(*alg);
  a.leaf_index = *index;
  a.tree_size = *size;
  a.leaf_hash = std::move(*leaf);
  a.root = std::move(*root);
  a.head = std::move(*head);
  dom::array path;
  if (o["path"].get_array().get(path) != simdjson::SUCCESS) {
    return MakeError("the answer has no array \"path\"");
  }
  for (dom::element e : path) {
    std::string_view h;
    if (e.get_string().get(h) != simdjson::SUCCESS) return MakeError("a path entry is not a string");
    a.path.emplace_back(h);
  }
  return a;
}

merkle::Hash LeafHashOf(std::string_view id, int64_t sequence_id) {
  merkle::M_DataPoint m;
  m.Header.ID = id;
  m.Header.AdditionalProperties.SequenceID = sequence_id;
  std::string text;
  merkle::TestContent(std::move(m)).AppendLeafText(text);
  return merkle::Sha256(text);
}

Result<Verified> CheckProofAnswer(std::string_view answer, const note::Verifier& trusted,
                                  std::string_view id, int64_t sequence_id) {
  auto a = ParseProofAnswer(answer);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->tree_alg != merkle::kTreeAlgorithm) {
    return MakeError("the answer's tree algorithm is \"" + a->tree_alg + "\", not " +
                     std::string(merkle::kTreeAlgorithm));
  }

  auto text = note::OpenNote(a->head, trusted);
  if (!text) return MakeError("the head: " + text.error().message);
  auto head = merkle::ParseHeadText(*text);
  if (!head) return MakeError("the signed head: " + head.error().message);
  if (head->origin != trusted.name()) {
    return MakeError("the signed head's origin \"" + head->origin + "\" is not the key's name \"" +
                     trusted.name() + "\"");
  }

  Verified v;
  v.leaf_hash = LeafHashOf(id, sequence_id);
  auto claimed_leaf = hashFromHex(a->leaf_hash, "the answer's leaf_hash");
  if (!claimed_leaf) return std::unexpected(std::move(claimed_leaf.error()));
  if (*claimed_leaf != v.leaf_hash) {
    return MakeError("the answer is for leaf hash " + a->leaf_hash + ", not for this record's " +
                     codec::HexEncode(v.leaf_hash));
  }
  auto claimed_root = hashFromHex(a->root, "the answer's root");
  if (!claimed_root) return std::unexpected(std::move(claimed_root.error()));
  if (*claimed_root != head->root) return MakeError("the answer's root is not the signed head's root");
  if (a->tree_size < 0 || static_cast<uint64_t>(a->tree_size) != head->tree_size) {
    return MakeError("the answer's tree_size " + std::to_string(a->tree_size) +
                     " is not the signed head's " + std::to_string(head->tree_size));
  }
  if (a->leaf_index < 0 || static_cast<uint64_t>(a->leaf_index) >= head->tree_size) {
    return MakeError("leaf_index " + std::to_string(a->leaf_index) + " is not in 0.." +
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
  if (auto st = merkle::VerifyInclusion(v.leaf_hash, v.leaf_index, head->tree_size, path, head->root);
      !st) {
    return MakeError("the inclusion proof: " + st.error().message);
  }
  v.head = std::move(*head);
  return v;
}

}  // namespace pm::verify
