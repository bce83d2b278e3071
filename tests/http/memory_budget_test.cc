// MemoryBudget: the limit holds, shares come back, threads agree, and the
// forms PM_MEMORY_BUDGET takes.
#include "http/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pm::http {
namespace {

// A charge that lands exactly on the limit fits: 60 + 41 is refused and leaves 60 in use, then 60
// + 40 is taken.
TEST(MemoryBudgetTest, ChargesUpToTheLimitAndNoFurther) {
  MemoryBudget budget(100);
  EXPECT_TRUE(budget.TryCharge(60));
  EXPECT_FALSE(budget.TryCharge(41));
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_TRUE(budget.TryCharge(40));
  EXPECT_FALSE(budget.TryCharge(1));
  // Memory that exists already is counted beyond the limit, and then nothing fits.
  budget.ChargeAnyway(30);
  EXPECT_EQ(budget.in_use(), 130u);
  budget.Release(20);
  // 130 - 20 leaves 110, still over the limit. After the next release 80 are in use, so 21 is too
  // much and 20 fits.
  EXPECT_FALSE(budget.TryCharge(1));
  budget.Release(30);
  EXPECT_FALSE(budget.TryCharge(21));
  EXPECT_TRUE(budget.TryCharge(20));
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(MemoryBudgetTest, AChargeGivesEverythingBackWhenItEnds) {
  MemoryBudget budget(100);
  {
    // The inner block ends the charge while it holds 25 bytes, so the zero checked after it comes
    // from the destructor. Reset alone leaves the charge usable.
    BudgetCharge charge(budget);
    EXPECT_TRUE(charge.TryGrow(40));
    EXPECT_FALSE(charge.TryGrow(70));  // refused growth takes nothing
    charge.GrowAnyway(70);
    EXPECT_EQ(charge.bytes(), 110u);
    EXPECT_EQ(budget.in_use(), 110u);
    charge.Reset();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(charge.TryGrow(25));
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, AShareMovesWholeAndShrinksToWhatIsKept) {
  MemoryBudget budget(100);
  BudgetCharge building(budget);
  BudgetCharge sending(budget);
  ASSERT_TRUE(building.TryGrow(60));
  // The share changes its holder without being released and charged again, so the total stays at
  // 60 and no other taker can slip in between.
  sending.TakeFrom(building);
  EXPECT_EQ(building.bytes(), 0u);
  EXPECT_EQ(sending.bytes(), 60u);
  EXPECT_EQ(budget.in_use(), 60u);
  building.Reset();  // has nothing left to give back
  EXPECT_EQ(budget.in_use(), 60u);
  sending.ShrinkTo(25);
  EXPECT_EQ(sending.bytes(), 25u);
  EXPECT_EQ(budget.in_use(), 25u);
  sending.ShrinkTo(50);  // shrinking never grows
  EXPECT_EQ(sending.bytes(), 25u);
  EXPECT_EQ(budget.in_use(), 25u);
}

TEST(MemoryBudgetTest, ThreadsNeverTakeMoreThanTheLimit) {
  MemoryBudget budget(1000);
  std::atomic<uint64_t> most_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        BudgetCharge charge(budget);
        if (!charge.TryGrow(300)) continue;
        uint64_t seen = budget.in_use();
        uint64_t most = most_seen.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into most,
        // so the loop compares again and ends once another thread has stored something as large.
        while (seen > most && !most_seen.compare_exchange_weak(most, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most_seen.load(), 900u);  // three shares of 300 at most
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, ParsesBytesAndBinaryUnits) {
  struct Case {
    const char* text;
    uint64_t bytes;  // 0: refused
  };
  // Units count in steps of 1024 and ignore case. Zero is refused, which lets 0 mark the refused
  // forms here. 17179869184G is 2^34 times 2^30, one more than 64 bits can hold, so the product is
  // checked as well as the digits.
  const Case cases[] = {
      {"268435456", 268435456},  {"512M", 512ull << 20}, {"512m", 512ull << 20},
      {"1G", 1ull << 30},        {"1GiB", 1ull << 30},   {"64KB", 64ull << 10},
      {"3k", 3072},              {"", 0},                {"0", 0},
      {"0M", 0},                 {"-5", 0},              {"12 M", 0},
      {"1T", 0},                 {"1MX", 0},             {"M", 0},
      {"99999999999999999999", 0}, {"17179869184G", 0},
  };
  for (const auto& tc : cases) {
    const auto got = ParseMemoryBudget(tc.text);
    if (tc.bytes == 0) {
      EXPECT_FALSE(got.has_value()) << tc.text;
    } else {
      ASSERT_TRUE(got.has_value()) << tc.text << ": " << got.error().message;
      EXPECT_EQ(*got, tc.bytes) << tc.text;
    }
  }
}

}  // namespace
}  // namespace pm::http
