/*
 * Checks how figures about the running process are taken from Linux's /proc. The two parsers are
 * given fixed text, so their results can be compared exactly; ReadProcessStats runs against the
 * live test process, where most figures can only be bounded. The last test looks for the same
 * figures in the text of Metrics.
 */
#include "metrics/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace pm::metrics {
namespace {

// A command name with spaces and parentheses of its own; fields 14, 15, 22,
// 23 and 24 are utime 250, stime 150, starttime 5000, vsize and rss.
constexpr std::string_view kStat =
    "1234 (pm (x) y) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 8 0 5000 "
    "1048576 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcessStatsTest, StatFieldsGiveTheFigures) {
  // The arguments after the text are clock ticks per second, page size and boot time. CPU time is
  // (250 + 150) / 100 = 4 s, and the start is 5000 / 100 = 50 s after boot. rss is in pages and
  // gets multiplied by 4096, while vsize is in bytes already. The command's own parentheses mean
  // that fields must be counted from the last ')'.
  const auto s = ParseProcStat(kStat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(s->start_time_seconds, 1'700'000'050.0);
  EXPECT_DOUBLE_EQ(s->virtual_bytes, 1048576.0);
  EXPECT_DOUBLE_EQ(s->resident_bytes, 300.0 * 4096);
}

TEST(ProcessStatsTest, TextOfAnotherFormGivesNothing) {
  const std::string stat(kStat);
  const std::string cases[] = {
      "",
      "1234 pm S 1",                                     // no command in parentheses
      stat.substr(0, stat.find(" 5000 ")),               // ends before the start time
      std::string(kStat).replace(stat.find(" 250 "), 5, " 2x0 "),  // utime not a number
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParseProcStat(text, 100, 4096, 0).has_value()) << text;
  }
}

TEST(ProcessStatsTest, BootTimeIsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1699999999\nprocesses 7\n"), 1699999999);
  // "btimes" begins with the key but is another word, so the match must take in the blank after
  // it.
  EXPECT_FALSE(ParseBootTime("cpu  1 2 3\nbtimes 5\n").has_value());
  EXPECT_FALSE(ParseBootTime("btime x\n").has_value());
}

TEST(ProcessStatsTest, ThisProcessIsReadFromProc) {
  const auto before = ReadProcessStats();
  ASSERT_TRUE(before.has_value());
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto after = ReadProcessStats();
  // Closed after the second reading, which must still see them, and before the ASSERT, which would
  // return and leave them open.
  for (const int fd : fds) ::close(fd);
  ASSERT_TRUE(after.has_value());
  // A descriptor that the reading itself opens counts alike in both readings, so the difference is
  // exactly five.
  EXPECT_EQ(after->open_fds, before->open_fds + 5);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The soft limit is the one reported, not the hard one.
  EXPECT_EQ(after->max_fds, static_cast<double>(limit.rlim_cur));
  EXPECT_GT(after->resident_bytes, 0);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  // Started before now, and not long before: a test process lives minutes.
  const auto now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(after->start_time_seconds, now + 1);
  EXPECT_GT(after->start_time_seconds, now - 3600);
}

TEST(ProcessStatsTest, TextHasTheProcessFamilies) {
  const std::string text = Metrics("0").Text();
  // Each string runs from the type line over the line break to the sample's name and a blank, so
  // the sample must follow at once and have no labels.
  for (const char* family :
       {"# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ",
        "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes ",
        "# TYPE process_open_fds gauge\nprocess_open_fds ",
        "# TYPE process_max_fds gauge\nprocess_max_fds ",
        "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds "}) {
    EXPECT_NE(text.find(family), std::string::npos) << family << "\n" << text;
  }
}

}  // namespace
}  // namespace pm::metrics
