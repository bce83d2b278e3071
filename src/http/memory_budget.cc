/*
 * Keeps one atomic count of bytes, which the shares raise and lower. A BudgetCharge asks the
 * budget first and adds to its own count only after that, so a refused growth changes neither.
 * ParseMemoryBudget works apart from both and turns text into a limit.
 */
#include "http/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace pm::http {

// Lock-free: every answer of the I/O threads is charged and given back, and
// a mutex that all of them take twice per request costs more than the rest
// of a small answer's bookkeeping.
bool MemoryBudget::TryCharge(uint64_t bytes) {
  uint64_t in_use = in_use_.load(std::memory_order_relaxed);
  do {
    // ChargeAnyway can push the count past the limit, where a bare subtraction would wrap: with a
    // limit of 100 and 120 in use, 0 is left and a charge of 1 fails. A failed exchange reloads
    // in_use, so the test runs again on the fresh count.
    if (bytes > limit_ - std::min(in_use, limit_)) return false;
  } while (!in_use_.compare_exchange_weak(in_use, in_use + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::ChargeAnyway(uint64_t bytes) {
  in_use_.fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::Release(uint64_t bytes) {
  uint64_t in_use = in_use_.load(std::memory_order_relaxed);
  // Stops at zero: a wrapped count would look huge and make TryCharge refuse later requests.
  while (!in_use_.compare_exchange_weak(in_use, in_use - std::min(bytes, in_use),
                                        std::memory_order_relaxed)) {
  }
}

uint64_t MemoryBudget::in_use() const { return in_use_.load(std::memory_order_relaxed); }

bool BudgetCharge::TryGrow(uint64_t bytes) {
  if (!budget_->TryCharge(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BudgetCharge::GrowAnyway(uint64_t bytes) {
  budget_->ChargeAnyway(bytes);
  bytes_ += bytes;
}

void BudgetCharge::ShrinkTo(uint64_t bytes) {
  if (bytes_ <= bytes) return;
  budget_->Release(bytes_ - bytes);
  bytes_ = bytes;
}

void BudgetCharge::TakeFrom(BudgetCharge& other) {
  bytes_ += other.bytes_;
  // Emptied so that the other share's destructor does not release the same bytes again.
  other.bytes_ = 0;
}

void BudgetCharge::Reset() {
  if (bytes_ == 0) return;
  budget_->Release(bytes_);
  bytes_ = 0;
}

Result<uint64_t> ParseMemoryBudget(std::string_view text) {
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data()) return InvalidArgumentError("not a number of bytes");
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  int shift = 0;
  if (!unit.empty()) {
    switch (unit.front()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return InvalidArgumentError("unknown unit");
    }
    unit.remove_prefix(1);
    if (!unit.empty() && unit != "B" && unit != "iB") return InvalidArgumentError("unknown unit");
  }
  if (number == 0) return InvalidArgumentError("must be above zero");
  // Tested before the shift, which would drop high bits: 512M gives 512 << 20 = 536870912, while
  // 17179869184G would be 2^64 and is refused.
  if (number > (std::numeric_limits<uint64_t>::max() >> shift)) return InvalidArgumentError("too large");
  return number << shift;
}

}  // namespace pm::http
