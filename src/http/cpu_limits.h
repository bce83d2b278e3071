// The CPUs this process may use, as the system states them: its affinity
// mask, and the CPU quota that a container runtime or systemd sets on its
// cgroup. Feeds ThreadSizes (thread_sizes.h).
#pragma once

#include <filesystem>
#include <optional>

namespace pm::http {

// CPUs in the process's affinity mask (taskset, cpusets); the machine's
// count when the mask cannot be read.
int AffinityCpus();

// The tightest CPU quota, in CPUs, on the process's own cgroup and its
// ancestors: cgroup v2 `cpu.max` ("150000 100000" is 1.5, "max" none) and
// cgroup v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us` (quota -1: none), found
// through /proc/self/cgroup under /sys/fs/cgroup. Nullopt when none is set or
// nothing can be read. `root` stands before every path, so that tests can
// give a fixture directory.
std::optional<double> ReadCpuQuota(const std::filesystem::path& root = "/");

}  // namespace pm::http
