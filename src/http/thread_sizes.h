// ThreadSizes: how many I/O threads and workers the server starts, from the
// CPUs the process may use and the operator's overrides. Pure, so the rules
// are tested with a table; cpu_limits.h reads the CPUs from the system.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace pm::http {

// What the process may run on: the CPUs of its affinity mask, and the CPU
// quota of its cgroup in CPUs (1.5 for 150 ms per 100 ms), if one is set.
struct CpuAllowance {
  int affinity_cpus = 1;
  std::optional<double> quota_cpus;
};

// Counts set by the operator (PM_IO_THREADS, PM_WORKER_THREADS); each one
// replaces its computed size alone.
struct ThreadOverrides {
  std::optional<int> io_threads;
  std::optional<int> worker_threads;
};

struct ThreadSizes {
  int io_threads = 1;
  int worker_threads = 1;
};

// Whole CPUs the process can keep busy: the affinity count, lowered to the
// quota rounded up (a quota of 1.5 CPUs still runs two threads at once), and
// at least 1.
int UsableCpus(const CpuAllowance& allowance);

// One I/O thread per usable CPU, at most kMaxIoThreads; workers spend most of
// their time waiting for the database, so four per usable CPU, between
// kMinWorkerThreads and kMaxWorkerThreads. Overrides win.
inline constexpr int kMaxIoThreads = 8;
inline constexpr int kMinWorkerThreads = 8;
inline constexpr int kMaxWorkerThreads = 32;
ThreadSizes SizeThreads(const CpuAllowance& allowance, const ThreadOverrides& overrides);

// A thread count as the environment gives it: a whole number from 1 to
// kMaxThreadOverride in decimal digits, nothing else.
inline constexpr int kMaxThreadOverride = 1024;
Result<int> ParseThreadCount(std::string_view text);

}  // namespace pm::http
