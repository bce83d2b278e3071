/*
 * Converts Ed25519 note keys between their text forms and OpenSSL key objects, and hashes key IDs,
 * signs, verifies and derives secrets with them. Both Parse functions split the string, check
 * name, key ID syntax and type byte, and accept the key only if the ID recomputed by KeyId equals
 * the one written. A Signer makes its Verifier by writing a verifier key string and parsing it, so
 * that path meets the same checks. Signing and verifying only read the parsed key and make their
 * own digest context on each call, which is what lets threads share one object.
 */
#include "note/ed25519.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>

#include "codec/base64.h"
#include "codec/hex.h"
#include "note/format.h"

namespace pm::note {
namespace {

// The size of both an Ed25519 seed and an Ed25519 public key; key material in text form is one
// byte longer, for the type byte in front.
constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;
constexpr std::string_view kPrivatePrefix = "PRIVATE+KEY+";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A string whose bytes are wiped when it goes: it holds key seeds.
struct SecretBytes {
  std::string bytes;
  // OPENSSL_cleanse rather than memset, which a compiler may drop for memory that is about to be
  // freed.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Splits "a+b+rest" at its first two plus signs: the name and the key ID
// never hold one, the Base64 key may.
bool splitKey(std::string_view s, std::string_view& name, std::string_view& id,
              std::string_view& key) {
  // For example "w+0000012c+ab+c" gives the name "w", the ID "0000012c" and the key "ab+c". The
  // results are views into s, and stay untouched when false is returned.
  const size_t a = s.find('+');
  if (a == std::string_view::npos) return false;
  const size_t b = s.find('+', a + 1);
  if (b == std::string_view::npos) return false;
  name = s.substr(0, a);
  id = s.substr(a + 1, b - a - 1);
  key = s.substr(b + 1);
  return true;
}

// Reads the ID big-endian: "0000012c" decodes to the bytes 00 00 01 2c and gives 300. Without the
// length check a longer ID would lose its leading bytes in the shifts and a shorter one would pass
// as a small number.
Result<uint32_t> parseKeyId(std::string_view hex) {
  auto bytes = codec::HexDecode(hex);
  if (hex.size() != 8 || !bytes) return InvalidArgumentError("key ID is not 8 hexadecimal digits");
  uint32_t id = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would sign-extend and set all
  // the higher bits of id.
  for (char c : *bytes) id = id << 8 | static_cast<unsigned char>(c);
  return id;
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::string pub(kKeySize, '\0');
  size_t len = pub.size();
  // len goes in as the room in the buffer and comes out as the bytes written, so it is checked
  // again after the call.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kKeySize) {
    return InternalError("cannot derive the Ed25519 public key");
  }
  return pub;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Writes the high byte first, the order parseKeyId reads: 300 becomes "0000012c".
std::string KeyIdHex(uint32_t id) {
  const std::string bytes{static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                          static_cast<char>(id >> 8), static_cast<char>(id)};
  return codec::HexEncode(bytes);
}

// The type byte is part of the hash, so one key under one name gets different IDs as a note signer
// and as a cosigner. The newline ends the name, and a valid key name cannot contain one, so name
// and key cannot run into each other.
uint32_t KeyId(std::string_view name, std::string_view public_key, unsigned char type) {
  // Hashed with OpenSSL directly, not through merkle/sha256: notes stand
  // below the tree and know nothing of it.
  std::string input(name);
  input.push_back('\n');
  input.push_back(static_cast<char>(type));
  input.append(public_key);
  std::array<unsigned char, 32> digest{};
  size_t len = 0;
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, input.data(), input.size(), digest.data(), &len) !=
      1) {
    return 0;  // only when OpenSSL has no SHA-256: no key then matches
  }
  // A digest starting 01 02 03 04 gives 0x01020304. The casts keep a first byte of 0x80 or more
  // from being shifted into the sign bit of an int.
  return static_cast<uint32_t>(digest[0]) << 24 | static_cast<uint32_t>(digest[1]) << 16 |
         static_cast<uint32_t>(digest[2]) << 8 | digest[3];
}

Result<Verifier> Verifier::Parse(std::string_view vkey, unsigned char type) {
  std::string_view name, id_hex, key64;
  if (!splitKey(vkey, name, id_hex, key64)) {
    return InvalidArgumentError("verifier key is not <name>+<hex key ID>+<base64 key>");
  }
  if (!IsValidKeyName(name)) return InvalidArgumentError("verifier key has an invalid key name");
  auto id = parseKeyId(id_hex);
  if (!id) return InvalidArgumentError("verifier " + id.error().message);
  auto key = codec::Base64Decode(key64);
  if (!key) return InvalidArgumentError("verifier key material is not Base64");
  // The size is tested first, so that empty key material never reaches the index.
  if (key->size() != 1 + kKeySize || static_cast<unsigned char>((*key)[0]) != type) {
    return InvalidArgumentError("verifier key is not of type 0x" +
                                codec::HexEncode(std::string(1, static_cast<char>(type))) +
                                " with a 32-byte Ed25519 key");
  }
  // The fields are copies, so the Verifier does not depend on the caller's vkey string staying
  // alive.
  Verifier v;
  v.name_ = name;
  v.public_key_ = key->substr(1);
  v.key_id_ = *id;
  v.type_ = type;
  // Ties the three parts together: a changed name, key or type byte gives another hash, so a
  // mistyped verifier key is refused here rather than failing later at each signature.
  if (KeyId(v.name_, v.public_key_, type) != v.key_id_) {
    return InvalidArgumentError("verifier key ID does not match its name and public key");
  }
  v.key_.reset(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(v.public_key_.data()),
      v.public_key_.size()));
  if (v.key_ == nullptr) return InvalidArgumentError("verifier key is not a valid Ed25519 public key");
  return v;
}

// The inverse of Parse: puts back the type byte that Parse cut off the key material.
std::string Verifier::String() const {
  std::string key(1, static_cast<char>(type_));
  key.append(public_key_);
  return name_ + "+" + KeyIdHex(key_id_) + "+" + codec::Base64Encode(key);
}

bool Verifier::Verify(std::string_view text, std::string_view signature) const {
  // key_ is null in a default-constructed Verifier, which therefore verifies nothing.
  if (signature.size() != kSignatureSize || key_ == nullptr) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest arguments are null because Ed25519 does its own hashing, and OpenSSL takes the
  // message in one call for it. EVP_DigestVerify may return 0 or a negative number on failure, so
  // only exactly 1 counts as valid.
  return ctx != nullptr &&
         EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                                 nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

Result<Signer> Signer::Parse(std::string_view skey) {
  constexpr std::string_view kForm = "not PRIVATE+KEY+<name>+<hex key ID>+<base64 key>";
  if (!skey.starts_with(kPrivatePrefix)) return InvalidArgumentError(std::string("private key is ") + std::string(kForm));
  std::string_view name, id_hex, key64;
  // The prefix must come off first: it holds two plus signs itself, and splitting the whole string
  // would give "PRIVATE" as the name and "KEY" as the ID.
  if (!splitKey(skey.substr(kPrivatePrefix.size()), name, id_hex, key64)) {
    return InvalidArgumentError("private key is " + std::string(kForm));
  }
  if (!IsValidKeyName(name)) return InvalidArgumentError("private key has an invalid key name");
  auto id = parseKeyId(id_hex);
  if (!id) return InvalidArgumentError("private key's " + id.error().message);
  auto decoded = codec::Base64Decode(key64);
  if (!decoded) return InvalidArgumentError("private key material is not Base64");
  // Wrapped before the first check on the contents, so that the error returns below wipe the
  // decoded seed too.
  SecretBytes key{std::move(*decoded)};
  if (key.bytes.size() != 1 + kKeySize || static_cast<unsigned char>(key.bytes[0]) != kEd25519) {
    return InvalidArgumentError("private key is not an Ed25519 seed (type 0x01 and 32 bytes)");
  }
  Signer s;
  s.name_ = name;
  s.key_.reset(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.bytes.data() + 1),
      kKeySize));
  if (s.key_ == nullptr) return InvalidArgumentError("private key is not a valid Ed25519 seed");
  // The private key string carries no public key, so it is derived from the seed; only then can
  // the key ID, a hash over the public key, be compared.
  auto pub = rawPublicKey(s.key_.get());
  if (!pub) return std::unexpected(std::move(pub.error()));
  s.public_key_ = std::move(*pub);
  s.key_id_ = KeyId(s.name_, s.public_key_);
  if (s.key_id_ != *id) return InvalidArgumentError("private key ID does not match its name and key");
  return s;
}

// Going through the string gives the Verifier an OpenSSL key object of its own that holds just the
// public half. The ID is computed anew for type, since key_id_ holds for kEd25519 only.
Result<Verifier> Signer::MakeVerifier(unsigned char type) const {
  std::string key(1, static_cast<char>(type));
  key.append(public_key_);
  return Verifier::Parse(
      name_ + "+" + KeyIdHex(KeyId(name_, public_key_, type)) + "+" + codec::Base64Encode(key),
      type);
}

// Ed25519 is deterministic: the same key and text give the same 64 bytes each time, with no random
// source needed.
Result<std::string> Signer::Sign(std::string_view text) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  if (ctx == nullptr ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      len != kSignatureSize) {
    return InternalError("Ed25519 signing failed");
  }
  return sig;
}

// The result depends on the seed and label alone, so a label must stay unchanged for as long as
// its secret is in use; another label gives an unrelated secret.
Result<std::string> Signer::DeriveSecret(std::string_view label) const {
  SecretBytes seed{std::string(kKeySize, '\0')};
  size_t len = kKeySize;
  if (EVP_PKEY_get_raw_private_key(key_.get(), reinterpret_cast<unsigned char*>(seed.bytes.data()),
                                   &len) != 1 ||
      len != kKeySize) {
    return InternalError("cannot read the Ed25519 seed");
  }
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                         &EVP_KDF_free);
  // A failed fetch leaves ctx null as well, so the one check below covers both steps.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  if (ctx == nullptr) return InternalError("OpenSSL offers no HKDF");
  // A copy, because the parameter constructor takes a non-const pointer and label is a read-only
  // view; digest is a char array for the same reason.
  std::string info(label);
  char digest[] = "SHA256";
  // The parameters only point at digest, seed and info, so all three must live until
  // EVP_KDF_derive returns. The length 0 for the digest name makes OpenSSL measure the string
  // itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, seed.bytes.data(), seed.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(kKeySize, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params) != 1) {
    return InternalError("HKDF failed");
  }
  return out;
}

Result<std::string> GeneratePrivateKey(std::string_view name) {
  if (!IsValidKeyName(name)) {
    return InvalidArgumentError("key name must be non-empty UTF-8 without spaces or \"+\"");
  }
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (key == nullptr) return InternalError("Ed25519 key generation failed");
  // Laid out as the text form needs it, type byte first, with the seed read straight into place
  // behind it; no second buffer has to be wiped.
  SecretBytes seed{std::string(1 + kKeySize, '\0')};
  seed.bytes[0] = static_cast<char>(kEd25519);
  size_t len = kKeySize;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.bytes.data() + 1),
                                   &len) != 1 ||
      len != kKeySize) {
    return InternalError("cannot read the new Ed25519 seed");
  }
  auto pub = rawPublicKey(key.get());
  if (!pub) return std::unexpected(std::move(pub.error()));
  // The ID is computed over the same name, public key and type as in Signer::Parse, so the new
  // string passes the check there.
  return std::string(kPrivatePrefix) + std::string(name) + "+" + KeyIdHex(KeyId(name, *pub)) +
         "+" + codec::Base64Encode(seed.bytes);
}

}  // namespace pm::note
