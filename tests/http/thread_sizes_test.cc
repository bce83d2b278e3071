// Thread sizing: the rules from CPUs and overrides to pool sizes, the forms
// PM_IO_THREADS and PM_WORKER_THREADS take, and the reading of cgroup CPU
// quotas from fixture directories laid out as /proc and /sys are.
#include "http/thread_sizes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "http/cpu_limits.h"

namespace pm::http {
namespace {

namespace fs = std::filesystem;

// The rows fit one rule: CPUs are the smaller of mask and quota, rounded up and at least 1; I/O
// threads equal that count up to 8, workers are four times it, held between 8 and 32. A mask of 15
// with a quota of 1.5 gives 2 CPUs, so 2 I/O threads, and 2 * 4 = 8 workers.
TEST(ThreadSizesTest, SizesFollowTheUsableCpus) {
  struct Case {
    const char* name;
    CpuAllowance allowance;
    ThreadOverrides overrides;
    int io;
    int workers;
  };
  // An override replaces its own number only and skips the caps: 12 I/O threads pass the cap of 8,
  // 100 workers the cap of 32, and 2 workers go below the floor of 8. With I/O set to 3, the
  // workers still come from the 7 CPUs (28), not from the override (12).
  const Case cases[] = {
      {"one CPU", {1, {}}, {}, 1, 8},
      {"seven CPUs of a larger machine", {7, {}}, {}, 7, 28},
      {"many CPUs reach both caps", {64, {}}, {}, 8, 32},
      {"a quota below the mask counts", {15, 2.0}, {}, 2, 8},
      {"a fractional quota rounds up", {15, 1.5}, {}, 2, 8},
      {"a quota a hair above a whole number stays there", {15, 3.0000000001}, {}, 3, 12},
      {"a quota above the mask changes nothing", {4, 6.0}, {}, 4, 16},
      {"a tiny quota still runs one thread", {8, 0.1}, {}, 1, 8},
      {"an empty mask counts as one CPU", {0, {}}, {}, 1, 8},
      {"I/O override alone", {7, {}}, {3, {}}, 3, 28},
      {"worker override alone", {7, {}}, {{}, 100}, 7, 100},
      {"both overrides beat a quota", {15, 1.0}, {12, 2}, 12, 2},
  };
  for (const Case& c : cases) {
    const ThreadSizes sizes = SizeThreads(c.allowance, c.overrides);
    EXPECT_EQ(sizes.io_threads, c.io) << c.name;
    EXPECT_EQ(sizes.worker_threads, c.workers) << c.name;
  }
}

// value_or(-1) turns a refusal into a failed comparison instead of a read of an empty optional.
TEST(ThreadSizesTest, ParsesOnlyPlainCountsInRange) {
  EXPECT_EQ(ParseThreadCount("1").value_or(-1), 1);
  EXPECT_EQ(ParseThreadCount("32").value_or(-1), 32);
  EXPECT_EQ(ParseThreadCount("1024").value_or(-1), 1024);
  // The range ends are tested from outside (0 and 1025), and the last entry does not fit a 32-bit
  // int. Signs, a leading space and trailing text are listed because strtol and its kin would let
  // them pass.
  for (const char* bad : {"", "0", "1025", "-3", "+3", " 4", "4 ", "4x", "2.5", "99999999999"}) {
    EXPECT_FALSE(ParseThreadCount(bad).has_value()) << '"' << bad << '"';
  }
}

class CpuQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("pm-cpu-quota-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts from an empty tree each time; a cpu.max left from the case before would otherwise count
  // in the next one.
  void Lay(const std::map<std::string, std::string>& files) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before
      // ReadCpuQuota opens the file.
      std::ofstream(root_ / path) << text;
    }
  }

  fs::path root_;
};

TEST_F(CpuQuotaTest, FindsTheTightestQuotaOnTheProcessCgroupAndItsAncestors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<double> quota;
  };
  // Both prefixes lack a leading slash on purpose: joining an absolute path to root_ would drop
  // root_ and write to the real /sys.
  const std::string v2 = "sys/fs/cgroup/";
  const std::string v1 = "sys/fs/cgroup/cpu,cpuacct/";
  // A quota is runtime over period: 250000 / 100000 = 2.5 CPUs. Where several levels set one, the
  // smallest wins: 400000 on the container and 150000 on its pod give 1.5, and "max" on the level
  // above adds no limit.
  const Case cases[] = {
      {"v2, container's own cgroup",
       {{"proc/self/cgroup", "0::/\n"}, {v2 + "cpu.max", "250000 100000\n"}},
       2.5},
      {"v2, no limit",
       {{"proc/self/cgroup", "0::/\n"}, {v2 + "cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2, a parent's limit is tighter than the own",
       {{"proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
        {v2 + "kubepods/pod1/ctr/cpu.max", "400000 100000\n"},
        {v2 + "kubepods/pod1/cpu.max", "150000 100000\n"},
        {v2 + "kubepods/cpu.max", "max 100000\n"}},
       1.5},
      {"v2, host path not mounted inside: the mount's own file counts",
       {{"proc/self/cgroup", "0::/system.slice/docker-1.scope\n"},
        {v2 + "cpu.max", "50000 100000\n"}},
       0.5},
      {"v2, unreadable text is no limit",
       {{"proc/self/cgroup", "0::/\n"}, {v2 + "cpu.max", "lots\n"}},
       std::nullopt},
      {"v1, quota over period",
       {{"proc/self/cgroup", "12:memory:/docker/1\n4:cpu,cpuacct:/docker/1\n"},
        {v1 + "docker/1/cpu.cfs_quota_us", "300000\n"},
        {v1 + "docker/1/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1, quota -1 is no limit",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {v1 + "cpu.cfs_quota_us", "-1\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 mounted as cpu alone",
       {{"proc/self/cgroup", "3:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2.0},
      {"v1 controller other than cpu is not read",
       {{"proc/self/cgroup", "5:cpuset:/\n"},
        {v1 + "cpu.cfs_quota_us", "100000\n"},
        {v1 + "cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: the smaller of v1 and v2",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/a\n0::/a\n"},
        {v1 + "a/cpu.cfs_quota_us", "100000\n"},
        {v1 + "a/cpu.cfs_period_us", "100000\n"},
        {v2 + "a/cpu.max", "200000 100000\n"}},
       1.0},
      {"no /proc/self/cgroup", {{v2 + "cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Lay(c.files);
    const std::optional<double> quota = ReadCpuQuota(root_);
    // Must be an ASSERT: past it both optionals are known to be full or empty together, so
    // checking one is enough to read both.
    ASSERT_EQ(quota.has_value(), c.quota.has_value()) << c.name;
    if (quota) {
      EXPECT_DOUBLE_EQ(*quota, *c.quota) << c.name;
    }
  }
}

TEST(AffinityTest, FollowsAMaskNarrowedAsTasksetDoes) {
  // On a thread of its own, so the test process keeps its mask.
  std::thread([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int all = CPU_COUNT(&set);
    EXPECT_EQ(AffinityCpus(), all);
    // The lowest CPU the mask allows need not be 0, for instance under taskset or in a container,
    // and narrowing to a CPU outside the allowed set can fail.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The second call has to see the new mask, so AffinityCpus may not keep the count from its
    // first call.
    EXPECT_EQ(AffinityCpus(), 1);
  }).join();
}

}  // namespace
}  // namespace pm::http
