/*
 * Computes thread counts from a CPU allowance and checks the text of an operator's count.
 * SizeThreads takes its CPU count from UsableCpus.
 */
#include "http/thread_sizes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace pm::http {

int UsableCpus(const CpuAllowance& allowance) {
  int cpus = std::max(1, allowance.affinity_cpus);
  if (allowance.quota_cpus && *allowance.quota_cpus > 0) {
    // A quota that is a whole number of CPUs but not quite in binary
    // (2.0000000001 after a division) must not count one more.
    const double whole = std::ceil(*allowance.quota_cpus - 1e-6);
    // Compared as a double, so a huge quota never reaches the cast to int. With 4 CPUs, a quota of
    // 1.5 gives 2.
    if (whole < cpus) cpus = std::max(1, static_cast<int>(whole));
  }
  return cpus;
}

ThreadSizes SizeThreads(const CpuAllowance& allowance, const ThreadOverrides& overrides) {
  const int cpus = UsableCpus(allowance);
  ThreadSizes sizes;
  sizes.io_threads = overrides.io_threads.value_or(std::min(cpus, kMaxIoThreads));
  // 1 CPU gives 8 workers, 3 give 12, 16 give 32.
  sizes.worker_threads = overrides.worker_threads.value_or(
      std::clamp(4 * cpus, kMinWorkerThreads, kMaxWorkerThreads));
  return sizes;
}

Result<int> ParseThreadCount(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a minus sign, so the first character is checked too.
  const bool digits = !text.empty() && text.front() >= '0' && text.front() <= '9' &&
                      end == text.data() + text.size();
  if (!digits || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return InvalidArgumentError("not a whole number");
  }
  // On overflow from_chars still consumes all the digits, so an overlong number gets the range
  // message.
  if (ec == std::errc::result_out_of_range || value < 1 || value > kMaxThreadOverride) {
    return InvalidArgumentError("not between 1 and " + std::to_string(kMaxThreadOverride));
  }
  return value;
}

}  // namespace pm::http
