// MemoryBudget: one process-wide count of the bytes that requests in flight
// make the service hold (bodies being read, their parsed values, answers
// built and waiting for a socket), against a fixed limit. What would go
// beyond the limit is refused, so that clients cannot make the process grow
// without bound; the caller answers 503. Thread-safe.
//
// A BudgetCharge is one owner's share of a budget: it grows as the owner
// takes more and gives everything back when it is reset or destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "metrics/metrics.h"

namespace pm::http {

class MemoryBudget {
 public:
  static constexpr uint64_t kDefaultLimit = uint64_t{256} << 20;

  // With metrics, its limit and in_use() are shown there while it lives.
  explicit MemoryBudget(uint64_t limit_bytes, metrics::Metrics* metrics = nullptr)
      : limit_(limit_bytes) {
    if (metrics != nullptr) {
      watch_ = metrics->WatchMemoryBudget(limit_, [this] { return in_use(); });
    }
  }
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit in what is left; takes nothing otherwise.
  [[nodiscard]] bool TryCharge(uint64_t bytes);
  // Takes `bytes` even beyond the limit: for memory that exists already and
  // must be kept (the answer to a write that has been done).
  void ChargeAnyway(uint64_t bytes);
  void Release(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const;

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> in_use_{0};
  metrics::Watch watch_;  // last: no longer asked before the rest goes
};

class BudgetCharge {
 public:
  explicit BudgetCharge(MemoryBudget& budget) : budget_(&budget) {}
  ~BudgetCharge() { Reset(); }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  [[nodiscard]] bool TryGrow(uint64_t bytes);
  void GrowAnyway(uint64_t bytes);
  // Gives back what the share holds beyond `bytes`.
  void ShrinkTo(uint64_t bytes);
  // Takes over the whole share of `other` (of the same budget), which is left
  // empty; the budget's count is not touched, so no one else can take the
  // bytes meanwhile.
  void TakeFrom(BudgetCharge& other);
  // Gives the whole share back.
  void Reset();
  uint64_t bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_;
  uint64_t bytes_ = 0;
};

// The limit given as PM_MEMORY_BUDGET: a positive whole number of bytes,
// optionally followed by K, M or G (binary multiples: KiB, MiB, GiB; either
// case, with or without a trailing "iB" or "B"), such as "268435456", "512M"
// or "1GiB". An error for anything else, zero included.
Result<uint64_t> ParseMemoryBudget(std::string_view text);

}  // namespace pm::http
