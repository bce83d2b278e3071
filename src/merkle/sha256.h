// SHA-256 digests for the integrity tree. Building a tree takes about two
// digests per leaf, almost all of them over 32 or 64 bytes, so the digest
// context is made once per thread and reused: making one per digest costs as
// much as the hashing itself.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace pm::merkle {

// A SHA-256 digest: 32 bytes held as a byte string.
using Hash = std::string;

inline constexpr size_t kHashSize = 32;

// Owns one digest context and the SHA-256 implementation it runs; feed it with
// Update() and take the digest with Finish(), after which it is ready for the
// next message. Not for use by several threads at once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  Hash Finish();
  // Finish() into 32 bytes at out, for loops that hash millions of times.
  void FinishTo(char* out);

 private:
  struct MdFree {
    void operator()(EVP_MD* md) const;
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };

  void Start();

  std::unique_ptr<EVP_MD, MdFree> md_;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// SHA-256(data).
Hash Sha256(std::string_view data);

// SHA-256(a ‖ b): the digest of a followed by b, without joining them first.
Hash Sha256(std::string_view a, std::string_view b);

}  // namespace pm::merkle
