/*
 * Computes SHA-256 through OpenSSL's EVP interface. The free functions share one hasher per
 * thread, which works because each finished digest restarts the context; a failing OpenSSL call
 * ends the process.
 */
#include "merkle/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace pm::merkle {
namespace {

// A digest of bytes in memory fails only when OpenSSL cannot allocate or has
// lost its default provider; no caller could do anything sensible with that.
[[noreturn]] void DigestFailed(const char* step) {
  std::fprintf(stderr, "SHA-256: %s failed\n", step);
  std::abort();
}

Sha256Hasher& ThreadHasher() {
  thread_local Sha256Hasher hasher;
  return hasher;
}

}  // namespace

void Sha256Hasher::MdFree::operator()(EVP_MD* md) const { EVP_MD_free(md); }
void Sha256Hasher::CtxFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

// Starting here lets the first Update() follow construction directly.
Sha256Hasher::Sha256Hasher()
    : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
  if (md_ == nullptr) DigestFailed("EVP_MD_fetch");
  if (ctx_ == nullptr) DigestFailed("EVP_MD_CTX_new");
  Start();
}

void Sha256Hasher::Start() {
  if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1) {
    DigestFailed("EVP_DigestInit_ex2");
  }
}

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    DigestFailed("EVP_DigestUpdate");
  }
}

Hash Sha256Hasher::Finish() {
  Hash out(kHashSize, '\0');
  FinishTo(out.data());
  return out;
}

// Once finalized, the context takes no more data until it is initialized again, so Start() must
// come last or the next message's Update() would fail.
void Sha256Hasher::FinishTo(char* out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out), &len) != 1 ||
      len != kHashSize) {
    DigestFailed("EVP_DigestFinal_ex");
  }
  Start();
}

Hash Sha256(std::string_view data) {
  Sha256Hasher& h = ThreadHasher();
  h.Update(data);
  return h.Finish();
}

// No length or separator goes in between, so ("ab", "c") and ("a", "bc") give the same digest.
Hash Sha256(std::string_view a, std::string_view b) {
  Sha256Hasher& h = ThreadHasher();
  h.Update(a);
  h.Update(b);
  return h.Finish();
}

}  // namespace pm::merkle
