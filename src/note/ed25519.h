// Ed25519 note keys (signature type 0x01 of c2sp.org/signed-note), in the
// text forms Go's golang.org/x/mod/sumdb/note reads and writes:
//   private key   PRIVATE+KEY+<name>+<hex key ID>+<base64(0x01 ‖ 32-byte seed)>
//   verifier key  <name>+<hex key ID>+<base64(0x01 ‖ 32-byte public key)>
// key ID = the first 4 bytes, big-endian, of
//   SHA-256(name ‖ 0x0A ‖ 0x01 ‖ public key).
// The cryptography is OpenSSL's (EVP_PKEY_ED25519). A private key's bytes
// never appear in an error text: errors name the part that is wrong only.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::note {

// The Ed25519 signature type byte.
inline constexpr unsigned char kEd25519 = 0x01;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key ID of a key of type (kEd25519 for note signatures, the
// cosignature type of note/cosignature.h for a witness's key).
uint32_t KeyId(std::string_view name, std::string_view public_key,
               unsigned char type = kEd25519);

// The key ID as keys write it: 8 lower-case hexadecimal digits.
std::string KeyIdHex(uint32_t id);

// A verifier key: name, key ID and an Ed25519 public key. Verify may be
// called by several threads at once.
class Verifier {
 public:
  // Parses the verifier key string, whose type byte must be type; the key
  // ID must be the one the name, the type and the public key give.
  static Result<Verifier> Parse(std::string_view vkey, unsigned char type = kEd25519);

  const std::string& name() const { return name_; }
  uint32_t key_id() const { return key_id_; }
  unsigned char type() const { return type_; }
  // The verifier key string.
  std::string String() const;
  // Whether signature is a valid Ed25519 signature of text.
  bool Verify(std::string_view text, std::string_view signature) const;

 private:
  friend class Signer;
  std::string name_;
  uint32_t key_id_ = 0;
  unsigned char type_ = kEd25519;
  std::string public_key_;
  Pkey key_;
};

// A private key. Sign may be called by several threads at once.
class Signer {
 public:
  // Parses the private key string; the key ID must match.
  static Result<Signer> Parse(std::string_view skey);

  const std::string& name() const { return name_; }
  uint32_t key_id() const { return key_id_; }
  // The verifier of this key as a key of type (a witness's key is the same
  // Ed25519 key under the cosignature type, with its own key ID).
  Result<Verifier> MakeVerifier(unsigned char type = kEd25519) const;
  // The 64-byte Ed25519 signature of text.
  Result<std::string> Sign(std::string_view text) const;
  // A 32-byte secret of its own for the purpose label names: HKDF-SHA-256
  // of the private key's seed (no salt, label as the info), so that other
  // keys follow from this one without the seed leaving it. The caller keeps
  // the bytes secret and wipes them (OPENSSL_cleanse).
  Result<std::string> DeriveSecret(std::string_view label) const;

 private:
  std::string name_;
  uint32_t key_id_ = 0;
  std::string public_key_;
  Pkey key_;
};

// A new random key named name, in the private key form. The caller keeps
// the text secret (note/key_file.h writes it to a file of mode 0600).
Result<std::string> GeneratePrivateKey(std::string_view name);

}  // namespace pm::note
