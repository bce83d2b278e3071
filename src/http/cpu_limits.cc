/*
 * Works out how many CPUs the process may use, from two independent sources: the scheduler's
 * affinity mask and the cgroup quota files. For the quota, each line of the process's cgroup
 * membership picks a hierarchy, the walk from that cgroup up to the mount point reads the quota at
 * each level, and the smallest value found wins. A file that is absent or does not parse counts as
 * no limit at that level, so the walk goes on past it.
 */
#include "http/cpu_limits.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pm::http {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "max" gives none. "-1" does parse, and the callers refuse
  // it by their check for values above zero.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "150000 100000" -> 1.5; "max 100000" and anything unreadable -> none.
std::optional<double> ParseCpuMax(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = ParseInteger(text.substr(0, space));
  // The period still carries the line feed of the file, which ParseInteger strips.
  const auto period = ParseInteger(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> ReadV1Quota(const fs::path& dir) {
  const auto quota = ReadSmallFile(dir / "cpu.cfs_quota_us");
  const auto period = ReadSmallFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = ParseInteger(*quota);
  const auto p = ParseInteger(*period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

// An empty candidate means no limit and leaves best alone: 2.0 followed by none and then 1.5 ends
// as 1.5.
void KeepSmaller(std::optional<double>& best, std::optional<double> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

// The quota of the cgroup at `cgroup` (as /proc/self/cgroup names it) under
// the hierarchy mounted at `mount`, and of each of its ancestors. Without a
// cgroup namespace, a container sees its host-side path in /proc/self/cgroup
// but its own cgroup at the mount point: the walk up reaches that too.
template <class ReadQuota>
std::optional<double> TightestOnPath(const fs::path& mount, std::string_view cgroup,
                                     ReadQuota read_quota) {
  std::optional<double> best;
  // The leading slash has to go: joining an absolute path to mount would replace mount altogether.
  fs::path relative = fs::path(cgroup).relative_path();
  while (true) {
    KeepSmaller(best, read_quota(mount / relative));
    // Tested after the read, so that the mount point itself is read too: "/a/b" reads a/b, then a,
    // then the mount.
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return best;
}

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// Compares whole names between commas, so "cpuset" or "cpuacct" does not pass for "cpu".
bool ListsController(std::string_view controllers, std::string_view wanted) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int AffinityCpus() {
  // The mask may be larger than cpu_set_t on machines with many CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      return std::max(1, CPU_COUNT_S(bytes, set.get()));
    }
    // EINVAL means that the mask is smaller than the kernel's, so the next turn doubles it, up to
    // 65536 CPUs. A larger mask would not cure any other error.
    if (errno != EINVAL) break;
  }
  // hardware_concurrency may give 0 when the count is unknown; the result is at least 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<double> ReadCpuQuota(const fs::path& root) {
  const auto membership = ReadSmallFile(root / "proc/self/cgroup");
  if (!membership) return std::nullopt;
  const fs::path cgroups = root / "sys/fs/cgroup";
  std::optional<double> best;
  std::istringstream lines(*membership);
  std::string line;
  // Each line: hierarchy-id:controllers:path; cgroup v2 is "0::path".
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    // Only the first two colons split the line, so a path may hold colons itself. A line with
    // fewer is skipped.
    if (second == std::string::npos) continue;
    const std::string_view fields(line);
    const std::string_view controllers = fields.substr(first + 1, second - first - 1);
    const std::string_view path = fields.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // A system may list v2 and v1 hierarchies side by side; best is kept across all lines, so
      // the tightest of them counts.
      KeepSmaller(best, TightestOnPath(cgroups, path, [](const fs::path& dir) {
                    const auto text = ReadSmallFile(dir / "cpu.max");
                    return text ? ParseCpuMax(*text) : std::nullopt;
                  }));
    } else if (ListsController(controllers, "cpu")) {
      // Mounted as cpu,cpuacct by most distributions, with cpu as a link.
      for (const char* name : {"cpu", "cpu,cpuacct"}) {
        if (fs::exists(cgroups / name)) {
          KeepSmaller(best, TightestOnPath(cgroups / name, path, ReadV1Quota));
          // Both names may lead to the same hierarchy, so the first one that exists is enough.
          break;
        }
      }
    }
  }
  return best;
}

}  // namespace pm::http
