// The process metrics every Prometheus client library exports, read from
// /proc as their guidelines define them: CPU seconds (user and system),
// resident and virtual memory, open and allowed file descriptors, and the
// start time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pm::metrics {

struct ProcessStats {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // Unix time
  double open_fds = 0;
  double max_fds = 0;  // the soft limit
};

// The fields of /proc/self/stat (its text in `stat`) that ProcessStats
// holds, given the kernel's clock ticks per second, the page size and the
// boot time ("btime" of /proc/stat, Unix seconds); the descriptor counts
// are left as they are. Nothing when the text is not of that form.
[[nodiscard]] std::optional<ProcessStats> ParseProcStat(std::string_view stat, int64_t ticks,
                                                        int64_t page_size, int64_t boot_time);

// The boot time of the "btime" line of /proc/stat's text; nothing without one.
[[nodiscard]] std::optional<int64_t> ParseBootTime(std::string_view proc_stat);

// This process's figures now; nothing when /proc cannot be read.
[[nodiscard]] std::optional<ProcessStats> ReadProcessStats();

}  // namespace pm::metrics
