/*
 * Checks signed notes from key text to key file: parsing and deriving keys, signing a text,
 * parsing a note's layout, opening a note with a verifier, and storing a key on disk. Published
 * keys and notes serve as fixed answers, and most refusal cases are those same values with one
 * thing spoiled, so that the defect itself explains the refusal. ParseNote() looks at layout
 * alone, while OpenNote() also needs a good signature from the given key. The key file tests work
 * in a temporary directory made anew for each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "note/ed25519.h"
#include "note/format.h"
#include "note/key_file.h"
#include "note/open.h"

namespace pm::note {
namespace {

// Known answers published with golang.org/x/mod/sumdb/note (its TestSign)
// and with c2sp.org/signed-note (its example): Ed25519 is deterministic, so
// the same key and text must give the very same note.
constexpr char kPeterSkey[] =
    "PRIVATE+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz";
constexpr char kPeterVkey[] = "PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW";
constexpr char kPeterText[] =
    "If you think cryptography is the answer to your problem,\n"
    "then you don't know what your problem is.\n";
constexpr char kPeterNote[] =
    "If you think cryptography is the answer to your problem,\n"
    "then you don't know what your problem is.\n"
    "\n"
    "\xe2\x80\x94 PeterNeumann "
    "x08go/ZJkuBS9UG/SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n";
constexpr char kC2spVkey[] = "example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";
constexpr char kC2spNote[] =
    "This is an example message.\n"
    "\n"
    "\xe2\x80\x94 example.com/foo "
    "Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM=\n";

TEST(NoteKeyTest, PrivateKeyGivesThePublishedVerifierKeyAndNote) {
  auto signer = Signer::Parse(kPeterSkey);
  ASSERT_TRUE(signer.has_value()) << signer.error().message;
  EXPECT_EQ(signer->name(), "PeterNeumann");
  // The ID is written as hex digits in the key text but compared here as a number.
  EXPECT_EQ(signer->key_id(), 0xc74f20a3u);
  // The verifier key is derived from the private key alone, so this checks the derivation as well
  // as the formatting.
  EXPECT_EQ(signer->MakeVerifier()->String(), kPeterVkey);
  auto note = SignNote(kPeterText, *signer);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, kPeterNote);
}

TEST(NoteKeyTest, OpensThePublishedNotes) {
  struct Case {
    const char* vkey;
    const char* note;
    std::string text;
  } cases[] = {{kPeterVkey, kPeterNote, kPeterText},
               {kC2spVkey, kC2spNote, "This is an example message.\n"}};
  for (const Case& c : cases) {
    auto v = Verifier::Parse(c.vkey);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // Parsing and printing must round-trip, so that a key read from text can be written out again
    // unchanged.
    EXPECT_EQ(v->String(), c.vkey);
    auto text = OpenNote(c.note, *v);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.text);
  }
}

TEST(NoteKeyTest, RefusesMalformedKeys) {
  // Each entry is Peter's verifier key with one defect. The first three change just the ID, the
  // name or the key, so they are refused because the three parts no longer agree, although each
  // part is well formed.
  const char* vkeys[] = {
      "PeterNeumann+c74f20a4+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",  // ID
      "PeterNeumanm+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",  // name
      "PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TX",  // key
      "PeterNeumann+c74f20a3+Apc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",   // length
      "PeterNeumann+c74f20+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",    // short ID
      "Peter Neumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW", // blank
      "+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW",              // no name
      "PeterNeumann+c74f20a3",
  };
  for (const char* k : vkeys) EXPECT_FALSE(Verifier::Parse(k).has_value()) << k;
  // The same idea for private keys: wrong ID, wrong key type, one character short, wrong prefix,
  // and a verifier key given where a private key belongs.
  const char* skeys[] = {
      "PRIVATE+KEY+PeterNeumann+c74f20a4+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz",
      "PRIVATE+KEY+PeterNeumann+c74f20a3+AoEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz",  // type
      "PRIVATE+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDF",
      "PUBLIC+KEY+PeterNeumann+c74f20a3+AYEKFALVFGyNhPJEMzD1QIDr+Y7hfZx09iUvxdXHKDFz",
      kPeterVkey,
  };
  for (const char* k : skeys) {
    auto s = Signer::Parse(k);
    // error() is read next, which is only valid when parsing failed, so a wrongly accepted key
    // must end the test.
    ASSERT_FALSE(s.has_value()) << k;
    // The key's material never reaches an error text.
    EXPECT_EQ(s.error().message.find("AYEKFALV"), std::string::npos) << s.error().message;
  }
}

TEST(NoteTest, ChecksTheLayoutOfC2spSignedNotes) {
  const std::string sig =
      "\xe2\x80\x94 PeterNeumann "
      "x08go/ZJkuBS9UG/SffcvIAQxVBtiFupLLr8pAcElZInNIuGUgYN1FFYC2pZSNXgKvqfqdngotpRZb6KE6RyyBwJnAM=\n";
  // Here kPeterText ends in its own newline, so a single "\n" after it makes the blank line that
  // separates text from signatures.
  const std::string malformed[] = {
      std::string(kPeterText) + sig,                      // no blank line
      std::string(kPeterText) + "\n",                     // no signature
      std::string(kPeterText) + "\n" + sig.substr(0, sig.size() - 1),  // no final newline
      std::string(kPeterText) + "\n- PeterNeumann x08go/ZJ=\n",        // hyphen, not em dash
      std::string(kPeterText) + "\n\xe2\x80\x94 PeterNeumann\n",      // no signature bytes
      std::string(kPeterText) + "\n\xe2\x80\x94 PeterNeumann AAAA\n", // fewer than 5 bytes
      std::string("a\tb\n\n") + sig,                      // control character
      std::string("caf\xc3\n\n") + sig,                    // invalid UTF-8
      std::string(kPeterText) + "\n\xe2\x80\x94 Peter+Neumann x08go/ZJkuBS9U\n",
  };
  for (const std::string& m : malformed) EXPECT_FALSE(ParseNote(m).has_value()) << m;

  // The text ends at the last blank line; it may hold blank lines itself.
  auto n = ParseNote(std::string("a\n\nb\n\n") + sig + sig);
  ASSERT_TRUE(n.has_value()) << n.error().message;
  // The separating blank line is dropped but the text keeps its final newline. The signature was
  // made for another text, yet the note parses, since ParseNote() is given no key to check it
  // with.
  EXPECT_EQ(n->text, "a\n\nb\n");
  // Repeated signature lines are kept as separate entries, not merged.
  ASSERT_EQ(n->signatures.size(), 2u);
  EXPECT_EQ(n->signatures[0].key_name, "PeterNeumann");
  EXPECT_EQ(n->signatures[0].key_id, 0xc74f20a3u);
  // The key ID is split off from the decoded bytes, leaving the 64 bytes of an Ed25519 signature.
  EXPECT_EQ(n->signatures[0].signature.size(), 64u);
  EXPECT_EQ(FormatSignatureLine(n->signatures[1]), sig);
}

TEST(NoteTest, OpenPassesOverOtherKeysAndRefusesABadSignatureOfTheTrustedOne) {
  auto peter = Verifier::Parse(kPeterVkey).value();
  auto c2sp = Verifier::Parse(kC2spVkey).value();
  // The array's size includes the terminating NUL, which is not part of the note.
  const std::string body(kPeterNote, sizeof kPeterNote - 1);
  // The text holds no em dash, so the first one starts the signature line, and the rest of the
  // note is that line with its newline.
  const std::string peter_sig = body.substr(body.find("\xe2\x80\x94"));
  // An unknown signer's line first, then Peter's: opens with Peter's key.
  const std::string other = "\xe2\x80\x94 example.com/foo AAAAAAAAAAAAAAAAAAAA\n";
  const std::string two = std::string(kPeterText) + "\n" + other + peter_sig;
  EXPECT_TRUE(OpenNote(two, peter).has_value());
  // Signed only by someone else: refused.
  EXPECT_FALSE(OpenNote(body, c2sp).has_value());
  // Same name and ID as Peter, bad signature: refused even beside a good one.
  std::string forged = peter_sig;
  // Ten from the end is inside the base64, clear of the padding and newline, and far from the ID
  // at its front. The line therefore still parses as Peter's. Choosing between A and B guarantees
  // a change: here y becomes A.
  forged[forged.size() - 10] = forged[forged.size() - 10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(OpenNote(std::string(kPeterText) + "\n" + forged + peter_sig, peter).has_value());
}

TEST(NoteTest, EverySingleByteChangeOfASignedNoteIsRefused) {
  auto signer = Signer::Parse(kPeterSkey).value();
  auto verifier = signer.MakeVerifier().value();
  const std::string note = SignNote("localhost/pm state\npm-merkle-sha256-v1\n5\n", signer).value();
  // The untouched note must open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(OpenNote(note, verifier).has_value());
  for (size_t i = 0; i < note.size(); ++i) {
    // No mask is zero, so the byte always changes: 0x01 flips the lowest bit, 0x20 swaps the case
    // of an ASCII letter, and 0x80 turns an ASCII byte into a non-ASCII one.
    for (unsigned char delta : {0x01, 0x20, 0x80}) {
      std::string changed = note;
      changed[i] = static_cast<char>(changed[i] ^ delta);
      // Without the int cast the mask would be printed as a raw character.
      EXPECT_FALSE(OpenNote(changed, verifier).has_value()) << "byte " << i << " ^ " << int(delta);
    }
  }
}

TEST(NoteTest, SignRefusesTextsThatWouldNotReadBack) {
  auto signer = Signer::Parse(kPeterSkey).value();
  // Signing applies the rules that parsing does, so it cannot produce a note that ParseNote()
  // refuses. In the last text 0xC3 announces a two-byte UTF-8 character, but a newline follows.
  for (const char* text : {"", "no newline", "tab\there\n", "caf\xc3\n"}) {
    EXPECT_FALSE(SignNote(text, signer).has_value()) << text;
  }
}

// Gives each test a private directory and removes it with its contents afterwards, so key files
// from one test never meet those of another.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/pm-note-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(KeyFileTest, CreatesOwnerOnlyKeysThatReadBackAndNeverReplacesOne) {
  const std::string path = dir_ + "/signing.key";
  auto vkey = CreateKeyFile(path, "localhost/pm");
  ASSERT_TRUE(vkey.has_value()) << vkey.error().message;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto signer = ReadKeyFile(path);
  ASSERT_TRUE(signer.has_value()) << signer.error().message;
  EXPECT_EQ(signer->name(), "localhost/pm");
  // The key returned on creation must be the one that belongs to the stored private key, or notes
  // signed with the file would not open with it.
  EXPECT_EQ(signer->MakeVerifier()->String(), *vkey);
  auto again = CreateKeyFile(path, "localhost/pm");
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(ReadKeyFile(path)->MakeVerifier()->String(), *vkey);  // still the first key
  EXPECT_FALSE(CreateKeyFile(dir_ + "/bad.key", "has space").has_value());
}

TEST_F(KeyFileTest, RefusesFilesOpenToOthersOrMalformedWithoutShowingTheKey) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"group", std::string(kPeterSkey) + "\n", 0640, "group or others"},
      {"others", std::string(kPeterSkey) + "\n", 0604, "group or others"},
      {"garbled", std::string(kPeterSkey).substr(0, 60) + "\n", 0600, "private key"},
      {"vkey", kPeterVkey, 0600, "private key"},
      {"huge", std::string(5000, 'A'), 0600, "larger"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    // The temporary stream closes at the end of the statement, so the content is on file before
    // ReadKeyFile() opens it.
    std::ofstream(path) << c.content;
    // The mode a new file gets depends on the umask, so it is set explicitly.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto s = ReadKeyFile(path);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_NE(s.error().message.find(c.reason), std::string::npos) << s.error().message;
    EXPECT_NE(s.error().message.find(path), std::string::npos) << s.error().message;
    EXPECT_EQ(s.error().message.find("AYEKFALV"), std::string::npos) << s.error().message;
  }
  EXPECT_FALSE(ReadKeyFile(dir_ + "/missing").has_value());
  EXPECT_FALSE(ReadKeyFile(dir_).has_value());  // a directory
  // The counterpart to the refusals: the same key and newline with mode 0600 is accepted.
  const std::string good = dir_ + "/good";
  std::ofstream(good) << kPeterSkey << "\n";
  ASSERT_EQ(chmod(good.c_str(), 0600), 0);
  EXPECT_TRUE(ReadKeyFile(good).has_value());
}

}  // namespace
}  // namespace pm::note
