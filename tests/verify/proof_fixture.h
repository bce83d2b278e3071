// A tree of seven data points (a1, 1) .. (a7, 7) and the proof answers the
// service would give for them, signed by any key: what pm-verify's proof
// check is fed in its tests.
#pragma once

#include <string>
#include <vector>

#include "merkle/head.h"
#include "merkle/proof.h"
#include "merkle/proof_answer.h"
#include "merkle/tree.h"
#include "note/ed25519.h"
#include "note/open.h"
#include "output/line_sink.h"
#include "verify/proof_check.h"

namespace pm::verify {

inline constexpr char kPeterSkey[] =
    "PRIVATE+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz";

// "<name>+<hex key ID>": how errors name a key, taken from its verifier key
// string.
inline std::string NameAndKeyId(const note::Signer& s) {
  const std::string vkey = s.MakeVerifier()->String();
  return vkey.substr(0, s.name().size() + 1 + 8);
}

struct ProofFixture {
  note::Signer signer = note::Signer::Parse(kPeterSkey).value();
  note::Verifier verifier = signer.MakeVerifier().value();
  merkle::MerkleTree tree = build(7);

  static merkle::MerkleTree build(int n) {
    std::vector<merkle::Content> cs;
    for (int i = 1; i <= n; ++i) {
      cs.emplace_back(merkle::M_DataPoint{merkle::Header2{"a" + std::to_string(i), {i}}});
    }
    output::CaptureSink sink;
    output::LineBatch out(sink);
    return merkle::NewTree(std::move(cs), out).value();
  }

  // The answer the service gives for the record (a<seq>, seq), with its head
  // signed by `by` and named by its name.
  std::string answer(int seq, const note::Signer& by) const {
    const auto proof = merkle::ProveInclusion(tree, LeafHashOf("a" + std::to_string(seq), seq)).value();
    merkle::TreeHead head{by.name(), proof.tree_size, proof.root, "2026-01-02T03:04:05Z", {}};
    const std::string note = note::SignNote(merkle::FormatHeadText(head), by).value();
    return merkle::FormatProofAnswer(proof, note);
  }
};

}  // namespace pm::verify
