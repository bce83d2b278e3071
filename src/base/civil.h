// Instant and calendar arithmetic on the proleptic Gregorian calendar, valid
// far beyond the years 0..9999 so that out-of-range values can be detected
// rather than wrapped. Shared by the date parser and the data point record.
#pragma once

#include <cstdint>

namespace pm {

// A point in time with nanosecond precision and the zone offset it was given
// in. unix_seconds and nanos name the absolute instant (nanos in 0..999999999);
// offset_seconds only decides how it is shown.
struct Instant {
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;

  // 0001-01-01T00:00:00Z, the instant of a record that was never given one.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  // The floor of the instant in milliseconds since the Unix epoch.
  int64_t UnixMillis() const { return unix_seconds * 1000 + nanos / 1000000; }
  static Instant FromUnixMillis(int64_t ms, int32_t offset_seconds) {
    int64_t s = ms / 1000;
    int64_t rem = ms % 1000;
    if (rem < 0) {
      rem += 1000;
      --s;
    }
    return Instant{s, static_cast<int32_t>(rem * 1000000), offset_seconds};
  }
};

constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of the civil date y-m-d (m 1..12, d 1..31).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

constexpr CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{y + (m <= 2), m, d};
}

}  // namespace pm
