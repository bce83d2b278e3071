// The proof checker. The first byte chooses what the rest is:
// - even: a change to a genuine proof. Bytes 1 and 2 pick a tree of 1..40
//   leaves and a leaf; byte 3 a change of shape (none, one hash fewer, one
//   more, another index); the rest is XORed onto the path hashes and the
//   root. The fold must accept exactly the unchanged proof.
// - odd: a proof answer as JSON, checked with a fixed key for the record
//   (a3, 3). It must not crash, and an answer it accepts must fold.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "merkle/proof.h"
#include "merkle/proof_answer.h"
#include "merkle/tree.h"
#include "note/ed25519.h"
#include "output/line_sink.h"
#include "verify/proof_check.h"

namespace {

using namespace pm;

const merkle::MerkleTree& treeOf(int n) {
  static std::map<int, merkle::MerkleTree> trees;
  auto it = trees.find(n);
  if (it != trees.end()) return it->second;
  std::vector<merkle::Content> cs;
  for (int i = 1; i <= n; ++i) {
    cs.emplace_back(merkle::M_DataPoint{merkle::Header2{"a" + std::to_string(i), {i}}});
  }
  output::CaptureSink sink;
  output::LineBatch out(sink);
  return trees.emplace(n, merkle::NewTree(std::move(cs), out).value()).first->second;
}

void changedProof(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const int n = 1 + data[1] % 40;
  const uint64_t i = data[2] % n;
  const merkle::MerkleTree& tree = treeOf(n);
  merkle::InclusionProof p =
      merkle::ProveInclusion(tree, verify::LeafHashOf("a" + std::to_string(i + 1), i + 1)).value();
  fuzz::Check(merkle::VerifyInclusion(p.leaf_hash, p.leaf_index, p.tree_size, p.path, p.root).has_value(),
              "a genuine proof is refused");
  bool changed = false;
  uint64_t index = p.leaf_index;
  switch (data[3] % 4) {
    case 1:
      if (!p.path.empty()) p.path.pop_back(), changed = true;
      break;
    case 2:
      p.path.push_back(p.root);
      changed = true;
      break;
    case 3:
      index = (index + 1 + data[3] / 4) % (n + 2);
      changed = index != p.leaf_index;
      break;
  }
  size_t at = 4;
  for (merkle::Hash* h : [&] {
         std::vector<merkle::Hash*> all;
         for (merkle::Hash& s : p.path) all.push_back(&s);
         all.push_back(&p.root);
         return all;
       }()) {
    for (char& b : *h) {
      if (at == size) break;
      changed |= data[at] != 0;
      b = static_cast<char>(b ^ data[at++]);
    }
  }
  const bool accepted =
      merkle::VerifyInclusion(p.leaf_hash, index, p.tree_size, p.path, p.root).has_value();
  fuzz::Check(accepted == !changed, changed ? "a changed proof is accepted" : "a proof is refused");
}

void answerText(const uint8_t* data, size_t size) {
  static const note::Verifier trusted =
      note::Verifier::Parse("PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW").value();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto v = verify::CheckProofAnswer(text, trusted, "a3", 3);
  if (!v) return;
  auto a = merkle::ParseProofAnswer(text);
  fuzz::Check(a.has_value(), "an accepted answer does not parse", text);
  fuzz::Check(v->leaf_index < v->head.tree_size, "an accepted index is not below the size", text);
  fuzz::Check(v->head.origin == trusted.name(), "an accepted head names another origin", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    changedProof(data, size);
  } else {
    answerText(data, size);
  }
  return 0;
}
