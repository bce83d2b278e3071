/*
 * Checks SHA-256 digests against known values, then checks the other ways of hashing against the
 * one-part call. Two parts must hash like their concatenation, and a hasher fed in pieces must
 * match and be reusable. The last test hashes on several threads at once and compares with digests
 * made beforehand on one thread.
 */
#include "merkle/sha256.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "codec/hex.h"

namespace pm::merkle {
namespace {

std::string Hex(std::string_view bytes) { return codec::HexEncode(bytes); }

// 56 bytes: with the padding byte and the 8-byte length this no longer fits one 64-byte block, so
// a second block is hashed.
constexpr char kLong[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr char kLongDigest[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256(kLong)), kLongDigest);
  EXPECT_EQ(Sha256("abc").size(), kHashSize);
}

TEST(Sha256Test, TwoPartsHashTheirConcatenation) {
  const std::string_view whole = kLong;
  for (size_t split : {size_t{0}, size_t{1}, size_t{28}, whole.size() - 1, whole.size()}) {
    EXPECT_EQ(Hex(Sha256(whole.substr(0, split), whole.substr(split))), kLongDigest)
        << "split at " << split;
  }
  // Bytes are taken as they are, NULs included.
  const std::string zeros(64, '\0');
  EXPECT_EQ(Sha256(std::string_view(zeros).substr(0, 32), std::string_view(zeros).substr(32)),
            Sha256(zeros));
  // If hashing stopped at the first NUL, the check above would still hold; this one would not.
  EXPECT_NE(Sha256(zeros), Sha256(std::string_view(zeros).substr(0, 32)));
}

TEST(Sha256Test, HasherStartsAfreshAfterFinish) {
  Sha256Hasher h;
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(Hex(h.Finish()), Hex(Sha256("abc")));
  h.Update("abc");
  EXPECT_EQ(Hex(h.Finish()), Hex(Sha256("abc")));
  EXPECT_EQ(Hex(h.Finish()), Hex(Sha256("")));
}

TEST(Sha256Test, ThreadsDoNotShareState) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  // Both outer vectors get their full size here, so each thread appends only to its own got[t] and
  // no lock is needed.
  std::vector<std::vector<Hash>> want(kThreads), got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      want[t].push_back(Sha256(std::to_string(t) + ":", std::to_string(i)));
    }
  }
  std::vector<std::thread> threads;
  std::latch start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(Sha256(std::to_string(t) + ":", std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pm::merkle
