// Subprocess: output, environment, signals, limits, and children that die
// with the test process.
#include <gtest/gtest-spi.h>

#include "harness_test_util.h"

namespace pm::testing {
namespace {

// EXPECT_NONFATAL_FAILURE may only use globals in its statement.
std::unique_ptr<Subprocess> g_process;

TEST(Subprocess, CapturesBothStreamsAndTheExitStatus) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->WaitForExit(10s), 3);
  // Once the exit is seen, the output is complete.
  EXPECT_EQ(p->Stdout(), "to out");
  EXPECT_EQ(p->Stderr(), "to err");
}

TEST(Subprocess, EnvironmentIsTheParentsWithOverrides) {
  ::setenv("PM_HARNESS_PROBE", "parent", 1);
  ::setenv("PM_HARNESS_KEPT", "kept", 1);
  auto p = Subprocess::Spawn({"/usr/bin/env"},
                             {{"PM_HARNESS_PROBE", "child"}, {"PM_HARNESS_NEW", "new"}});
  ::unsetenv("PM_HARNESS_PROBE");
  ::unsetenv("PM_HARNESS_KEPT");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->WaitForExit(10s), 0);
  std::vector<std::string> ours;
  std::istringstream lines(p->Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PM_HARNESS_")) ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"PM_HARNESS_KEPT=kept", "PM_HARNESS_NEW=new",
                                            "PM_HARNESS_PROBE=child"}));
}

TEST(Subprocess, WaitForOutputLooksFromTheGivenOffset) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "echo x; sleep 0.3; echo x; exec sleep 30"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForStdout("x", 5s));
  ASSERT_TRUE(p->WaitForStdout("x", 5s, 2));
  EXPECT_EQ(p->Stdout(), "x\nx\n");
  EXPECT_FALSE(p->WaitForStdout("y", 100ms));
  EXPECT_FALSE(p->WaitForStderr("x", 100ms));
  EXPECT_TRUE(p->Running());
}

TEST(Subprocess, KillEndsTheWholeProcessGroup) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForStdout("\n", 5s));
  const pid_t grandchild = std::stoi(p->Stdout());
  ASSERT_FALSE(ProcessGone(grandchild));
  EXPECT_EQ(p->Kill(), -SIGKILL);
  EXPECT_TRUE(WaitProcessGone(grandchild, 5s));
  EXPECT_FALSE(p->Running());
}

TEST(Subprocess, TerminateGivesTheSignalStatus) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "exec sleep 60"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Terminate(5s), -SIGTERM);
  // A child that ignores SIGTERM is killed after the grace time.
  auto stubborn = Subprocess::Spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 60"});
  ASSERT_NE(stubborn, nullptr);
  ASSERT_TRUE(stubborn->WaitForStdout("ready", 5s));
  const auto start = Clock::now();
  EXPECT_EQ(stubborn->Terminate(300ms), -SIGKILL);
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Subprocess, OptionsSetTheAddressSpaceLimitAndTheUser) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "ulimit -v; ulimit -H -v; id -u; id -G"}, {},
                             {.address_space_bytes = 512ull << 20, .user_when_root = kNobody});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->WaitForExit(10s), 0) << p->Stderr();
  const std::string user = ::geteuid() == 0 ? "65534\n65534\n"
                                            : std::to_string(::geteuid()) + "\n";
  // ulimit -v counts KiB.
  EXPECT_TRUE(p->Stdout().starts_with("524288\n524288\n" + user)) << p->Stdout();
}

TEST(Subprocess, AChildOfAnotherUserStillDiesWithTheTestProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the user changes only when the tests run as root";
  auto helper =
      Subprocess::Spawn({SelfExe()}, {{"PM_HARNESS_HELPER", "orphan-parent-of-another-user"}});
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->WaitForExit(60s), -SIGKILL) << helper->Stderr();
  int pid = 0;
  ASSERT_EQ(std::sscanf(helper->Stdout().c_str(), "child-pid=%d", &pid), 1) << helper->Stdout();
  const bool gone = WaitProcessGone(pid, 5s);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(pid, SIGKILL);
}

TEST(Subprocess, AProgramThatCannotStartIsAFailure) {
  EXPECT_NONFATAL_FAILURE(g_process = Subprocess::Spawn({"/nonexistent/pm-harness-program"}),
                          "No such file or directory");
  EXPECT_EQ(g_process, nullptr);
}

}  // namespace
}  // namespace pm::testing
