// The client's check of a proof answer: a genuine answer passes for every
// leaf, and every single-byte change of it, anywhere, is refused.
#include "verify/proof_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merkle/head.h"
#include "merkle/proof.h"
#include "merkle/proof_answer.h"
#include "note/ed25519.h"
#include "note/open.h"
#include "proof_fixture.h"

namespace pm::verify {
namespace {

using Fixture = ProofFixture;

TEST(ProofCheckTest, GenuineAnswersPassForEveryLeaf) {
  Fixture f;
  for (int seq = 1; seq <= 7; ++seq) {
    auto v = CheckProofAnswer(f.answer(seq, f.signer), f.verifier, "a" + std::to_string(seq), seq);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->leaf_index, static_cast<uint64_t>(seq - 1));
    EXPECT_EQ(v->head.tree_size, 7u);
    EXPECT_EQ(v->head.root, f.tree.MerkleRoot());
    EXPECT_EQ(v->head.origin, "PeterNeumann");
  }
}

TEST(ProofCheckTest, EverySingleByteChangeOfTheAnswerIsRefused) {
  Fixture f;
  const std::string answer = f.answer(3, f.signer);
  ASSERT_TRUE(CheckProofAnswer(answer, f.verifier, "a3", 3).has_value());
  // Digits, hexadecimal letters of both cases, Base64 and JSON characters:
  // whatever the byte held (index, size, a hash, the head's text or its
  // signature), a different one must not pass.
  const std::string replacements = "0127afAF+/= \"\\,:{}[]x\n";
  size_t tried = 0;
  for (size_t i = 0; i < answer.size(); ++i) {
    for (char r : replacements) {
      if (answer[i] == r) continue;
      std::string changed = answer;
      changed[i] = r;
      ++tried;
      EXPECT_FALSE(CheckProofAnswer(changed, f.verifier, "a3", 3).has_value())
          << "byte " << i << " '" << answer[i] << "' -> '" << r << "'";
    }
  }
  EXPECT_GT(tried, answer.size() * 10);
}

TEST(ProofCheckTest, RefusesOtherRecordsKeysAndLyingFields) {
  Fixture f;
  const std::string answer = f.answer(3, f.signer);
  // Another key of the trusted key's name: only the key ID tells them apart.
  const auto same_name = note::Signer::Parse(note::GeneratePrivateKey("PeterNeumann").value()).value();
  struct Case {
    std::string what;
    std::string answer;
    std::string id;
    int64_t seq;
    std::string reason;
  } cases[] = {
      {"another sequence number", answer, "a3", 4, "not for this record"},
      {"another id", answer, "a4", 3, "not for this record"},
      {"no signature by the key",
       f.answer(3, same_name), "a3", 3,
       "no signature by the key PeterNeumann+c74f20a3; it is signed by " +
           NameAndKeyId(same_name)},
  };
  for (const Case& c : cases) {
    auto v = CheckProofAnswer(c.answer, f.verifier, c.id, c.seq);
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_NE(v.error().message.find(c.reason), std::string::npos) << c.what << ": " << v.error().message;
  }

  // A head over this very tree signed by a key of another name: the head's
  // origin must be the trusted key's name.
  auto other = note::Signer::Parse(note::GeneratePrivateKey("other.example/log").value()).value();
  const auto proof = merkle::ProveInclusion(f.tree, LeafHashOf("a3", 3)).value();
  merkle::TreeHead head{"PeterNeumann", proof.tree_size, proof.root, "2026-01-02T03:04:05Z", {}};
  const std::string wrong_origin = merkle::FormatProofAnswer(
      proof, note::SignNote(merkle::FormatHeadText(head), other).value());
  EXPECT_TRUE(CheckProofAnswer(wrong_origin, other.MakeVerifier().value(), "a3", 3)
                  .error()
                  .message.find("origin") != std::string::npos);

  // The size and root of the answer must be the head's; the index must be
  // below the head's size.
  auto lying = proof;
  lying.tree_size = 8;
  const std::string signed_head = note::SignNote(merkle::FormatHeadText(
      merkle::TreeHead{"PeterNeumann", 7, proof.root, "2026-01-02T03:04:05Z", {}}), f.signer).value();
  EXPECT_FALSE(CheckProofAnswer(merkle::FormatProofAnswer(lying, signed_head), f.verifier, "a3", 3));
  lying = proof;
  lying.leaf_index = 9;
  auto beyond = CheckProofAnswer(merkle::FormatProofAnswer(lying, signed_head), f.verifier, "a3", 3);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_NE(beyond.error().message.find("not in 0..6"), std::string::npos) << beyond.error().message;
}

}  // namespace
}  // namespace pm::verify
