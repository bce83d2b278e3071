/*
 * Converts between RFC 3339 text and an instant held as UTC seconds, nanoseconds and a zone offset
 * in seconds. Parsing subtracts the offset from the local clock reading and formatting adds it
 * back, so text keeps its own zone through a round trip. The civil date functions do the calendar
 * work in whole days; this code splits days from seconds of the day. Formatting can fail on the
 * year, and the JSON writer passes that failure on.
 */
#include "records/rfc3339.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace pm::records {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kZeroUnixMillis = Instant::kZeroUnixSeconds * 1000;

// Rounds toward negative infinity, where plain division rounds toward zero. One second before the
// epoch gives day -1, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n decimal digits at s[pos]; -1 when one is missing.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Pads with zeros to at least width characters; a longer number is not cut.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf);
}

}  // namespace

std::optional<Instant> ParseRfc3339(std::string_view s) {
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  // This test must come before the separators are read: the seconds end at position 18, so success
  // proves at least 19 characters.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return {};
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return {};
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return {};
  // A leap second, written as 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return {};

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t first = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After the ninth digit scale
    // is 0 and further digits add nothing.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return {};
  }

  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = Digits(s, pos + 1, 2);
    const int om = Digits(s, pos + 4, 2);
    // The minutes read at pos + 4 prove that s[pos + 3] exists, so they are checked first.
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return {};
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return {};
  }
  if (pos != s.size()) return {};

  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // For 01:30 at +01:00 the offset is 3600, and the instant is 00:30 UTC.
  return Instant{local - offset, nanos, offset};
}

std::optional<std::string> FormatRfc3339(const Instant& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // Floor division keeps this within 0..86399 before 1970 too: local -1 gives day -1 and 86399,
  // which is 23:59:59.
  const int64_t secs = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) return {};

  std::string out;
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, secs / 3600, 2);
  out.push_back(':');
  AppendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, secs % 60, 2);
  if (t.nanos != 0) {
    std::string frac;
    // Nine padded digits keep the place value: 120000000 ends as "12" and 5 as "000000005". As
    // nanos is not 0, the trimming stops at a digit.
    AppendPadded(frac, t.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes, truncated toward zero; the sign is that of the minutes.
    int32_t zone = t.offset_seconds / 60;
    out.push_back(zone < 0 ? '-' : '+');
    if (zone < 0) zone = -zone;
    AppendPadded(out, zone / 60, 2);
    out.push_back(':');
    AppendPadded(out, zone % 60, 2);
  }
  return out;
}

void WriteInstant(json::JsonWriter& w, const Instant& t) {
  std::optional<std::string> text = FormatRfc3339(t);
  if (!text) {
    // The null fills the place of the value before the writer is marked failed.
    w.Null();
    w.Fail("instant cannot be written: year outside of range [0,9999]");
    return;
  }
  w.String(*text);
}

Instant LocalInstant(int64_t unix_millis) {
  // Returned before the zone lookup, so the zero instant does not pick up the host's offset.
  if (unix_millis == kZeroUnixMillis) return Instant{};
  Instant t = Instant::FromUnixMillis(unix_millis, 0);
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  // When the lookup fails the offset stays 0, and the instant reads as UTC.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

}  // namespace pm::records
