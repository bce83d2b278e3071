#include "http/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace pm::http {

bool MemoryBudget::TryCharge(uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > limit_ - std::min(in_use_, limit_)) return false;
  in_use_ += bytes;
  return true;
}

void MemoryBudget::ChargeAnyway(uint64_t bytes) {
  std::lock_guard lock(mu_);
  in_use_ += bytes;
}

void MemoryBudget::Release(uint64_t bytes) {
  std::lock_guard lock(mu_);
  in_use_ -= std::min(bytes, in_use_);
}

uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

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
  if (number > (std::numeric_limits<uint64_t>::max() >> shift)) return InvalidArgumentError("too large");
  return number << shift;
}

}  // namespace pm::http
