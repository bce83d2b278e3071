/*
 * Checks the next local midnight and the purge log line in chosen time zones. The zone is
 * process-wide state, so each test sets it through a ZoneGuard before it calls the code.
 */
#include "db/nightly.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/gc.h"

namespace pm::db {
namespace {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Sets UTC, not the zone found before, so an inner guard would not bring back an outer one's
  // zone.
  ~ZoneGuard() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST(NextLocalMidnightTest, FollowsTheCalendarAcrossDaylightSavingChanges) {
  struct Case {
    const char* tz;
    std::time_t now;
    std::time_t expected;
    const char* what;
  };
  // From 1711839600 to 1711922400 is 82800 seconds, so adding 86400 to a midnight would miss by an
  // hour. In POSIX form XXX-15:54 lies 15:54 ahead of UTC.
  const Case cases[] = {
      {"UTC", 1709658131, 1709683200, "an ordinary day"},
      {"UTC", 1709683200, 1709683200 + 86400, "exactly at midnight: the next one"},
      {"Europe/Oslo", 1711796400, 1711839600, "the day before the spring change"},
      {"Europe/Oslo", 1711839600, 1711922400, "the spring day has 23 hours"},
      {"Europe/Oslo", 1729980000, 1730070000, "the autumn day has 25 hours"},
      {"Europe/Oslo", 1730030400, 1730070000, "midday of the autumn day"},
      {"XXX-15:54", 1709658131, 1709712360, "a fixed offset without daylight saving"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(NextLocalMidnight(c.now), c.expected) << c.tz << ": " << c.what;
  }
}

TEST(PurgeLineTest, ColouredWithTrailingBlank) {
  ZoneGuard zone("UTC");
  EXPECT_EQ(PurgeLine(1709683200), "\x1b[97;42m[GC] 2024/03/06 - 00:00:00 Cleaning... \x1b[0m \n");
}

}  // namespace
}  // namespace pm::db
