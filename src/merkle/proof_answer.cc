/*
 * Turns an inclusion proof and its head text into a JSON answer and back. Writing encodes the raw
 * hashes as hexadecimal; reading leaves them as text and checks only that fields are present with
 * the right type, so decoding and verifying are left to the caller. The field helpers turn a
 * simdjson failure into an error that names the key.
 */
#include "merkle/proof_answer.h"

#include <simdjson.h>

#include "codec/hex.h"
#include "json/writer.h"

namespace pm::merkle {
namespace {

namespace dom = simdjson::dom;

// A missing key and a value of another type end in the same error, since simdjson passes a failed
// lookup on through get_string.
Result<std::string> stringField(dom::object o, std::string_view key) {
  std::string_view v;
  if (o[key].get_string().get(v) != simdjson::SUCCESS) {
    return InvalidArgumentError("the answer has no string \"" + std::string(key) + "\"");
  }
  // The view points into the parser's memory, which is gone once ParseProofAnswer returns, hence
  // the copy.
  return std::string(v);
}

// Refuses fractions such as 3.5 and numbers beyond int64_t, but passes negative ones on.
Result<int64_t> intField(dom::object o, std::string_view key) {
  int64_t v = 0;
  if (o[key].get_int64().get(v) != simdjson::SUCCESS) {
    return InvalidArgumentError("the answer has no integer \"" + std::string(key) + "\"");
  }
  return v;
}

}  // namespace

std::string FormatProofAnswer(const InclusionProof& proof, std::string_view head) {
  json::JsonWriter w;
  w.BeginObject();
  w.Key("tree_alg");
  w.String(kTreeAlgorithm);
  w.Key("leaf_index");
  w.Int(static_cast<int64_t>(proof.leaf_index));
  w.Key("tree_size");
  w.Int(static_cast<int64_t>(proof.tree_size));
  w.Key("leaf_hash");
  w.String(codec::HexEncode(proof.leaf_hash));
  // A one-leaf tree writes an empty array here rather than leaving the key out, as the parser
  // insists on it.
  w.Key("path");
  w.BeginArray();
  for (const Hash& h : proof.path) w.String(codec::HexEncode(h));
  w.EndArray();
  w.Key("root");
  w.String(codec::HexEncode(proof.root));
  w.Key("head");
  w.String(head);
  w.EndObject();
  return w.Take();
}

Result<ProofAnswer> ParseProofAnswer(std::string_view json) {
  dom::parser parser;
  dom::element doc;
  // simdjson may read past the end of its input, so the text is first copied into a padded buffer.
  // The parsed document lives in parser, which must therefore outlast every use of doc, o and
  // path.
  if (auto err = parser.parse(simdjson::padded_string(json)).get(doc); err != simdjson::SUCCESS) {
    return InvalidArgumentError(std::string("the answer is not JSON: ") + simdjson::error_message(err));
  }
  dom::object o;
  if (doc.get_object().get(o) != simdjson::SUCCESS) return InvalidArgumentError("the answer is not an object");
  ProofAnswer a;
  // Fields are read in a fixed order and the first failure is returned, so an answer with several
  // bad fields reports just one.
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
    return InvalidArgumentError("the answer has no array \"path\"");
  }
  for (dom::element e : path) {
    std::string_view h;
    if (e.get_string().get(h) != simdjson::SUCCESS) return InvalidArgumentError("a path entry is not a string");
    a.path.emplace_back(h);
  }
  return a;
}

}  // namespace pm::merkle
