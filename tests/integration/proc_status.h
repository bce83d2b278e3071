// What a process holds, from /proc/<pid>/status, for the tests that bound
// the service's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace pm::testing {

// Under AddressSanitizer freed memory waits in a quarantine and every block
// carries shadow and red zones, so resident sizes say nothing about what the
// service holds: the loads still run there (for the sanitizer's sake), and
// only the memory bounds are left out.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBoundsHold = false;
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"), -1 if absent.
inline int64_t ProcStatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

}  // namespace pm::testing
