/*
 * Checks the timestamped signatures that witnesses add to a note. Fixed vectors from a file go
 * through ParseNote and CheckCosignatures with a list of witness keys; fresh keys then take a text
 * through Cosign and back through VerifyCosignature. CheckCosignatures passes over lines of
 * unlisted signers, but a listed witness's line that does not verify fails the whole check instead
 * of lowering the count.
 */
#include "note/cosignature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "note/format.h"
#include "note/open.h"

namespace pm::note {
namespace {

// tests/interop/tlog/cosignature_vectors_test.go made these with
// torchwood's cosignature/v1 signer and checks them with it on every run.
struct Vectors {
  std::string log_vkey;
  std::vector<Verifier> witnesses;
  std::map<std::string, std::string> notes;  // kind -> whole note
};

Vectors ReadVectors() {
  Vectors v;
  std::ifstream in(PM_COSIGNATURE_VECTORS);
  // EXPECT is used throughout because gtest's ASSERT macros return without a value and so cannot
  // stand in a function that returns Vectors.
  EXPECT_TRUE(in) << PM_COSIGNATURE_VECTORS;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first blank separates the kind from the rest, so the rest may hold blanks of its
    // own.
    const size_t blank = line.find(' ');
    const std::string kind = line.substr(0, blank), rest = line.substr(blank + 1);
    if (kind == "log") {
      v.log_vkey = rest;
    } else if (kind == "witness") {
      auto w = ParseCosignerKey(rest);
      EXPECT_TRUE(w) << rest << ": " << w.error().message;
      if (w) v.witnesses.push_back(std::move(*w));
    } else {
      // A note spans several lines, so the file keeps it as base64 to fit one entry on one line.
      auto note = codec::Base64Decode(rest);
      EXPECT_TRUE(note) << kind;
      if (note) v.notes[kind] = *note;
    }
  }
  return v;
}

TEST(CosignatureTest, TorchwoodVectors) {
  const Vectors v = ReadVectors();
  ASSERT_EQ(v.witnesses.size(), 2u);
  auto log = Verifier::Parse(v.log_vkey);
  ASSERT_TRUE(log);
  struct Case {
    std::string kind;
    size_t cosigned;     // how many of the two listed witnesses
    bool valid;          // false: a listed witness's line does not verify
    std::string error;   // part of the error then
  };
  for (const Case& c : std::vector<Case>{
           {"cosigned", 2, true, ""},
           {"text-changed", 0, false, "witness.example/w1 does not verify"},
           {"time-changed", 0, false, "witness.example/w1 does not verify"},
           {"unlisted-witness", 0, true, ""},
           {"plain-signature", 0, true, ""},
       }) {
    SCOPED_TRACE(c.kind);
    // at() throws for a missing kind; this stops the test with a readable failure first.
    ASSERT_TRUE(v.notes.contains(c.kind));
    auto note = ParseNote(v.notes.at(c.kind));
    ASSERT_TRUE(note) << note.error().message;
    // The pointers lead into v.witnesses, which is const and outlives the check, so they stay
    // valid.
    std::vector<const Verifier*> keys;
    for (const Verifier& w : v.witnesses) keys.push_back(&w);
    auto got = CheckCosignatures(*note, keys);
    ASSERT_EQ(got.has_value(), c.valid) << (got ? "" : got.error().message);
    if (!c.valid) {
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
      continue;
    }
    ASSERT_EQ(got->size(), c.cosigned);
    for (size_t k = 0; k < got->size(); ++k) {
      // cosigner is an index into keys. With both witnesses cosigning, the results come in the
      // order of that list.
      EXPECT_EQ((*got)[k].cosigner, k);
      EXPECT_GT((*got)[k].timestamp, 1'700'000'000u);  // made after 2023
    }
    // The log's own signature still opens with the log key: cosignatures
    // are lines it passes over.
    EXPECT_TRUE(OpenNote(v.notes.at(c.kind), *log));
  }
}

TEST(CosignatureTest, OursVerifyAndTheMessageIsTheC2spOne) {
  auto key = GeneratePrivateKey("witness.test/w");
  ASSERT_TRUE(key);
  auto signer = Signer::Parse(*key);
  ASSERT_TRUE(signer);
  auto cosigner = signer->MakeVerifier(kCosignatureV1);
  ASSERT_TRUE(cosigner);
  auto plain = signer->MakeVerifier();
  ASSERT_TRUE(plain);
  // Same key, another type byte: another key ID.
  EXPECT_NE(cosigner->key_id(), plain->key_id());
  EXPECT_TRUE(ParseCosignerKey(cosigner->String()));
  // A plain key of the same signer is refused as a cosigner key, so the type byte is checked at
  // parsing.
  EXPECT_FALSE(ParseCosignerKey(plain->String()));

  const std::string text = "log.test/pm\n3\nDbtnHGzpbhgL6ZvYuzN+0hfNcb1YpVbIeVtUxY6Sk/Y=\n";
  EXPECT_EQ(CosignedMessage(text, 1679315147),
            "cosignature/v1\ntime 1679315147\n" + text);
  auto line = Cosign(text, 1679315147, *signer);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->key_id, cosigner->key_id());
  // The Ed25519 signature is over the C2SP message and nothing else.
  EXPECT_TRUE(cosigner->Verify(CosignedMessage(text, 1679315147), line->signature.substr(8)));
  auto t = VerifyCosignature(text, *line, *cosigner);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, 1679315147u);
  // One more line in the text changes the signed message, so the old signature no longer fits.
  EXPECT_FALSE(VerifyCosignature(text + "ext\n", *line, *cosigner));

  Signature short_line = *line;
  short_line.signature.pop_back();
  EXPECT_FALSE(VerifyCosignature(text, short_line, *cosigner));
  Signature huge_time = *line;
  // The timestamp is big-endian, so 0x80 in its first byte sets the top bit and makes it at least
  // 2^63. That is refused with an error of its own that names the limit.
  huge_time.signature[0] = static_cast<char>(0x80);
  auto huge = VerifyCosignature(text, huge_time, *cosigner);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("2^63"), std::string::npos);
}

TEST(CosignatureTest, TheNewestOfAWitnessesTwoLinesCounts) {
  auto signer = Signer::Parse(*GeneratePrivateKey("witness.test/w"));
  ASSERT_TRUE(signer);
  auto cosigner = signer->MakeVerifier(kCosignatureV1);
  ASSERT_TRUE(cosigner);
  Note note{"log.test/pm\n3\nDbtnHGzpbhgL6ZvYuzN+0hfNcb1YpVbIeVtUxY6Sk/Y=\n", {}};
  // The newer line comes first on purpose: taking the last line would give 100. The two lines also
  // count as one cosignature, since they come from one witness.
  note.signatures.push_back(*Cosign(note.text, 200, *signer));
  note.signatures.push_back(*Cosign(note.text, 100, *signer));
  const std::vector<const Verifier*> list{&*cosigner};
  auto got = CheckCosignatures(note, list);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].timestamp, 200u);
}

}  // namespace
}  // namespace pm::note
