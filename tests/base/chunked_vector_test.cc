#include "base/chunked_vector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm {
namespace {

// Counts the elements alive, so that a test sees every one destroyed once.
struct Counted {
  static inline int alive = 0;
  explicit Counted(std::string v) : value(std::move(v)) { ++alive; }
  Counted(const Counted& o) : value(o.value) { ++alive; }
  ~Counted() { --alive; }
  std::string value;
};

TEST(ChunkedVectorTest, KeepsOrderAndAddressesAcrossChunks) {
  ChunkedVector<Counted> v;
  const size_t n = 3 * ChunkedVector<Counted>::kPerChunk + 7;
  std::vector<const Counted*> addresses;
  for (size_t i = 0; i < n; ++i) {
    // Long enough that a string moved by a copy would change its buffer.
    addresses.push_back(&v.emplace_back("value of element " + std::to_string(i)));
  }
  ASSERT_EQ(v.size(), n);
  EXPECT_EQ(Counted::alive, static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(&v[i], addresses[i]) << i;
    EXPECT_EQ(v[i].value, "value of element " + std::to_string(i)) << i;
  }
  EXPECT_EQ(&v.back(), addresses.back());
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(Counted::alive, 0);
  // Usable again after clear.
  v.push_back(Counted("again"));
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].value, "again");
}

TEST(ChunkedVectorTest, MoveHandsOverTheElementsAndAssignmentDestroysTheOld) {
  {
    ChunkedVector<Counted> a;
    for (size_t i = 0; i < ChunkedVector<Counted>::kPerChunk + 1; ++i) {
      a.emplace_back(std::to_string(i));
    }
    const Counted* first = &a[0];
    ChunkedVector<Counted> b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(&b[0], first);
    ChunkedVector<Counted> c;
    c.emplace_back("old");
    c = std::move(b);
    EXPECT_EQ(c.size(), ChunkedVector<Counted>::kPerChunk + 1);
    EXPECT_EQ(c[ChunkedVector<Counted>::kPerChunk].value,
              std::to_string(ChunkedVector<Counted>::kPerChunk));
    EXPECT_EQ(Counted::alive, static_cast<int>(c.size()));
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace pm
