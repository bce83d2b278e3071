/*
 * Runs ParseWitnessList on small texts and checks both outcomes: a list with its witnesses, quorum
 * and age, or an error whose message holds an expected fragment. The verifier keys in those texts
 * come from generated private keys, so the expected errors are built from key names and not from
 * key digits. Most refused texts differ from a good one in one respect, which ties the error to
 * that respect.
 */
#include "note/witness_list.h"

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "note/cosignature.h"

namespace pm::note {
namespace {

// The verifier is asked for with kCosignatureV1, the type a witness line must have; the plain key
// in the refusal test leaves that argument out.
std::string CosignerKey(const std::string& name) {
  auto s = note::Signer::Parse(note::GeneratePrivateKey(name).value()).value();
  return s.MakeVerifier(note::kCosignatureV1).value().String();
}

TEST(WitnessListTest, ReadsWitnessesQuorumAndAge) {
  const std::string a = CosignerKey("w.test/a"), b = CosignerKey("w.test/b");
  // One text covers the lenient parts: a comment, an empty line, a CRLF ending, leading blanks and
  // a tab as separator. The URL loses its final slash, and the witness without one gets no URL.
  auto list = ParseWitnessList("# ours\n\nwitness " + a + " https://a.test/w/\r\n  witness\t" + b +
                               "\nquorum 1\nmax-age 12h\n");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->witnesses.size(), 2u);
  EXPECT_EQ(list->witnesses[0].key.name(), "w.test/a");
  EXPECT_EQ(list->witnesses[0].url, "https://a.test/w");
  EXPECT_EQ(list->witnesses[1].url, std::nullopt);
  EXPECT_EQ(list->quorum, 1u);
  EXPECT_EQ(list->max_age, std::chrono::hours(12));
}

TEST(WitnessListTest, RefusesWhatIsWrongNamingTheLine) {
  const std::string a = CosignerKey("w.test/a"), b = CosignerKey("w.test/b");
  // a's key under another name: the same witness twice.
  const std::string a_renamed = [&] {
    // A verifier reads name+id+material. The search runs from the front for the second '+', since
    // Base64 material may itself contain that character.
    const std::string material = a.substr(a.find('+', a.find('+') + 1) + 1);
    // The first decoded byte is the key's type, which KeyId takes as its own argument. The id is
    // computed again for the new name, so the line is consistent in itself and the repeated key is
    // what gets it refused.
    const std::string pub = codec::Base64Decode(material).value().substr(1);
    return "w.test/c+" + note::KeyIdHex(note::KeyId("w.test/c", pub, note::kCosignatureV1)) +
           "+" + material;
  }();
  const std::string plain =
      note::Signer::Parse(note::GeneratePrivateKey("w.test/p").value()).value().MakeVerifier().value().String();
  const std::string tail = "quorum 1\nmax-age 1h\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"witness " + plain + "\n" + tail, "line 1: cosigner verifier key is not of type 0x04"},
      {"witness " + a + "\nwitness " + a + "\n" + tail, "line 2: the witness w.test/a is listed twice"},
      {"witness " + a + "\nwitness " + a_renamed + "\n" + tail,
       "line 2: the key of w.test/c is already listed as w.test/a"},
      {"witness " + a + " ftp://a.test\n" + tail, "line 1: the URL prefix ftp://a.test is not"},
      {"witness " + a + "\nquorum 0\nmax-age 1h\n", "line 2: quorum takes a number"},
      {"witness " + a + "\nquorum 1\nquorum 1\nmax-age 1h\n", "line 3: quorum is given twice"},
      {"witness " + a + "\nquorum 1\nmax-age 1w\n", "line 3: max-age takes a duration"},
      {"witness " + a + "\nquorum 1\nmax-age 0s\n", "line 3: max-age takes a duration"},
      {"witness " + a + "\nquorums 1\n", "line 2: unknown item quorums"},
      {"witness " + a + "\nwitness " + b + "\nquorum 3\nmax-age 1h\n",
       "the quorum 3 is more than the 2 witnesses listed"},
      {tail, "no witness is listed"},
      {"witness " + a + "\nmax-age 1h\n", "no quorum is given"},
      {"witness " + a + "\nquorum 1\n", "no max-age is given"},
  };
  for (const auto& c : cases) {
    auto list = ParseWitnessList(c.text);
    ASSERT_FALSE(list) << c.text;
    // Errors about the list as a whole, such as a quorum above the number of witnesses, are
    // expected without a line number.
    EXPECT_NE(list.error().message.find(c.error), std::string::npos) << list.error().message;
  }
}

}  // namespace
}  // namespace pm::note
