// RFC 6962 §2.1 written out as the RFC states it, over a list of entries,
// with OpenSSL's SHA-256 called directly: the expected values of the log
// tests, computed without the code under test.
#pragma once

#include <openssl/sha.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace pm::tlog::naive {

inline std::string Sha(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

inline std::string Leaf(const std::string& entry) { return Sha(std::string(1, '\0') + entry); }
inline std::string Node(const std::string& l, const std::string& r) { return Sha("\x01" + l + r); }

// MTH(D[begin:end]) over leaf hashes.
inline std::string Mth(const std::vector<std::string>& leaves, uint64_t begin, uint64_t end) {
  uint64_t n = end - begin;
  if (n == 0) return Sha("");
  if (n == 1) return leaves[begin];
  uint64_t k = std::bit_floor(n - 1);
  return Node(Mth(leaves, begin, begin + k), Mth(leaves, begin + k, end));
}

// PATH(m, D[begin:end]).
inline std::vector<std::string> Path(const std::vector<std::string>& leaves, uint64_t m,
                                     uint64_t begin, uint64_t end) {
  uint64_t n = end - begin;
  if (n <= 1) return {};
  uint64_t k = std::bit_floor(n - 1);
  std::vector<std::string> p;
  if (m < k) {
    p = Path(leaves, m, begin, begin + k);
    p.push_back(Mth(leaves, begin + k, end));
  } else {
    p = Path(leaves, m - k, begin + k, end);
    p.push_back(Mth(leaves, begin, begin + k));
  }
  return p;
}

// SUBPROOF(m, D[begin:end], whole).
inline std::vector<std::string> Subproof(const std::vector<std::string>& leaves, uint64_t m,
                                         uint64_t begin, uint64_t end, bool whole) {
  uint64_t n = end - begin;
  if (m == n) {
    if (whole) return {};
    return {Mth(leaves, begin, end)};
  }
  uint64_t k = std::bit_floor(n - 1);
  std::vector<std::string> p;
  if (m <= k) {
    p = Subproof(leaves, m, begin, begin + k, whole);
    p.push_back(Mth(leaves, begin + k, end));
  } else {
    p = Subproof(leaves, m - k, begin + k, end, false);
    p.push_back(Mth(leaves, begin, begin + k));
  }
  return p;
}

}  // namespace pm::tlog::naive
