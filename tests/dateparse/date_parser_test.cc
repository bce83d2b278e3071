/*
 * Drives ParseAny with two tables, one of texts it must accept and one of texts it must refuse,
 * and with separate tests for what the rows do not cover. An accepted row fixes the instant, its
 * fraction and the zone offset; a refused row fixes a part of the error message. The loops share
 * no state between rows, so a new format or a new refusal needs only a new row.
 */
#include "dateparse/date_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::dateparse {
namespace {

// Expected instants were worked out with GNU date (TZ=UTC date -d ... +%s).
struct Accepted {
  std::string_view text;
  // Seconds since 1970 in UTC, with the zone already taken off. Signed, since years before 1970
  // are accepted: 0000-01-01 is -62167219200.
  int64_t unix_seconds;
  // The part below one second. Digits past the ninth are dropped, not rounded: .98765432199999
  // gives 987654321.
  int32_t nanos;
  // Seconds east of UTC, so UTC is local time minus this. For 10:00:00.5-0130 the offset is -5400
  // and the instant is half a second past 11:30 UTC; text without a zone is read as UTC and has 0.
  int32_t offset_seconds;
};

// In the rows of digits alone the digit count picks the meaning. Four digits are a year and eight
// a date; five and ten are seconds, 11 and 13 milliseconds, 14 and 16 microseconds, and 17, 19 and
// 25 nanoseconds. So 15278112001 is 15278112 seconds and 1 millisecond, which is 1000000
// nanoseconds, while 15278112001234 is 15278112 seconds and 1234 microseconds. Two-digit years
// fall on both sides of 2000: 18 is 2018 and 99 is 1999. On the 12-hour clock 12:30 AM is 00:30
// and 12:30 pm is 12:30.
constexpr Accepted kAccepted[] = {
    // ISO dates, RFC 3339 and relatives.
    {"2018-06-01", 1527811200, 0, 0},
    {"2018-06-01T10:00", 1527847200, 0, 0},
    {"2018-06-01 10:00:00", 1527847200, 0, 0},
    {"2018-06-01T10:00:00Z", 1527847200, 0, 0},
    {"2018-06-01t10:00:00z", 1527847200, 0, 0},
    {"2018-05-01T10:00:00.123456789+02:00", 1525161600, 123456789, 7200},
    {"2018-05-01T10:00:00.5-0130", 1525174200, 500000000, -5400},
    {"2018-05-01T10:00:00.000000001+02", 1525161600, 1, 7200},
    {"2018-05-01T10:00:00.98765432199999+02:00", 1525161600, 987654321, 7200},
    {"2018-06-01 10:00 +02:00", 1527840000, 0, 7200},
    {"2018-06-01T23:59:59-23:59", 1527983939, 0, -86340},
    {"2018-06-01T00:00:00+23:59", 1527724860, 0, 86340},
    {"2018-06-01 10:00:00 PST", 1527876000, 0, -8 * 3600},
    {"2018-06-01 10:00:00PDT", 1527872400, 0, -7 * 3600},
    {"2018-06-01 10:00 EDT", 1527861600, 0, -4 * 3600},
    {"2018-06-01 10:00 CST", 1527868800, 0, -6 * 3600},
    {"2018-06-01 10:00 CDT", 1527865200, 0, -5 * 3600},
    {"2018-06-01 10:00 MDT", 1527868800, 0, -6 * 3600},
    {"2018-06-01 10:00 utc", 1527847200, 0, 0},
    {"2018-06-01 10:00 GMT", 1527847200, 0, 0},
    // Zone abbreviations from the table, in any case, wherever a zone may stand.
    {"2018-06-02 05:00:00 CET", 1527912000, 0, 3600},
    {"2018-06-02 05:00:00 cest", 1527908400, 0, 2 * 3600},
    {"Sat, 02 Jun 2018 05:00:00 CEST", 1527908400, 0, 2 * 3600},
    {"2018-06-02T05:00:00BST", 1527912000, 0, 3600},
    {"6/2/2018 2:00 PM JST", 1527915600, 0, 9 * 3600},
    {"Sat Jun  2 05:00:00 MSK 2018", 1527904800, 0, 3 * 3600},
    {"Saturday, 02-Jun-18 05:00:00 AEST", 1527879600, 0, 10 * 3600},
    {"2018-06-02 05:00 NZST", 1527872400, 0, 12 * 3600},
    {"2018-06-02 05:00 WET", 1527915600, 0, 0},
    {"2018-06-02 05:00 EEST", 1527904800, 0, 3 * 3600},
    {"2018-06-02 05:00 HKT", 1527886800, 0, 8 * 3600},
    {"2018-06-02 05:00 KST", 1527883200, 0, 9 * 3600},
    {"2018-06-02 05:00 AKDT", 1527944400, 0, -8 * 3600},
    // Ambiguous abbreviations keep one meaning: India for IST, North America for CST.
    {"2018-06-02 05:00 IST", 1527895800, 0, 5 * 3600 + 1800},
    {"2018-06-02 05:00 ACST", 1527881400, 0, 9 * 3600 + 1800},
    {"2018-06-02 05:00 NST", 1527928200, 0, -(3 * 3600 + 1800)},
    {"2018-06-02 05:00 NPT", 1527894900, 0, 5 * 3600 + 2700},
    // Other abbreviations (two to five upper-case letters) stand for UTC.
    {"2018-06-02 05:00:00 XYZ", 1527915600, 0, 0},
    {"2018-06-02 05:00:00 CHADT", 1527915600, 0, 0},
    {"Sat, 02 Jun 2018 05:00:00 XX", 1527915600, 0, 0},
    {"2016-02-29", 1456704000, 0, 0},
    {"2000-02-29", 951782400, 0, 0},
    {"0000-01-01", -62167219200, 0, 0},
    {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
    // Slash dates: year first when it has four digits, else month first.
    {"2018/06/01", 1527811200, 0, 0},
    {"2018/6/1 10:00", 1527847200, 0, 0},
    {"6/1/2018", 1527811200, 0, 0},
    {"06/01/2018 10:00:00", 1527847200, 0, 0},
    {"6/1/18", 1527811200, 0, 0},
    {"12/31/99 23:59:59", 946684799, 0, 0},
    {"12/31/1999 23:59:59.25", 946684799, 250000000, 0},
    {"6/1/2018 3:04:05 PM", 1527865445, 0, 0},
    {"6/1/2018 12:30 AM", 1527813000, 0, 0},
    {"6/1/2018 12:30 pm", 1527856200, 0, 0},
    {"6/1/2018 12:30am", 1527813000, 0, 0},
    {"06/01/2018 10:00 PM EST", 1527908400, 0, -5 * 3600},
    {"6/1/2018 10:00 -0700", 1527872400, 0, -7 * 3600},
    // Dot dates.
    {"6.1.2018", 1527811200, 0, 0},
    {"06.01.2018 10:00:00", 1527847200, 0, 0},
    {"2018.06.01", 1527811200, 0, 0},
    // English forms; the weekday is not checked against the date.
    {"Mon, 02 Jan 2006 15:04:05 MST", 1136239445, 0, -7 * 3600},
    {"Mon, 02 Jan 2006 15:04:05 -0700", 1136239445, 0, -7 * 3600},
    {"Fri, 02 Jan 2006 15:04:05 GMT", 1136214245, 0, 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, 0, 0},
    {"Monday, 02-Jan-06 15:04:05 MST", 1136239445, 0, -7 * 3600},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777, 0, 0},
    {"Mon Jan  2 15:04:05 2006", 1136214245, 0, 0},
    {"Sun Nov  6 08:49:37 1994", 784111777, 0, 0},
    {"Mon Jan 02 15:04:05 MST 2006", 1136239445, 0, -7 * 3600},
    {"Jan 2, 2006", 1136160000, 0, 0},
    {"Jan 2, 2006 15:04", 1136214240, 0, 0},
    {"Jan 2, 2006 at 3:04pm", 1136214240, 0, 0},
    {"January 2, 2006 at 3:04 AM", 1136171040, 0, 0},
    {"january 2 2006 3pm", 1136214000, 0, 0},
    {"MONDAY, JANUARY 2, 2006", 1136160000, 0, 0},
    {"Tuesday Jan 2, 2006", 1136160000, 0, 0},
    {"2 Jan 2006", 1136160000, 0, 0},
    {"Feb 29, 2024 12:00", 1709208000, 0, 0},
    // Year 年 month 月 day 日.
    {"2006年01月02日", 1136160000, 0, 0},
    {"2006年01月02日 15:04:05", 1136214245, 0, 0},
    // Digits alone.
    {"2018", 1514764800, 0, 0},
    {"0000", -62167219200, 0, 0},
    {"20180601", 1527811200, 0, 0},
    {"20160229", 1456704000, 0, 0},
    {"12345", 12345, 0, 0},
    {"1527811200", 1527811200, 0, 0},
    {"0000000001", 1, 0, 0},
    {"15278112001", 15278112, 1000000, 0},
    {"1527811200000", 1527811200, 0, 0},
    {"1527811200123", 1527811200, 123000000, 0},
    {"0000000000000", 0, 0, 0},
    {"15278112001234", 15278112, 1234000, 0},
    {"1527811200123456", 1527811200, 123456000, 0},
    {"15278112001234567", 15278112, 1234567, 0},
    {"1527811200123456789", 1527811200, 123456789, 0},
    {"9223372036854775807", 9223372036, 854775807, 0},
    {"0000000000000000000000001", 0, 1, 0},
};

TEST(DateParserTest, AcceptsEachFamily) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.text);
    const Result<Instant> got = ParseAny(c.text);
    // The message is evaluated only when the assertion fails, which is when got holds an error. A
    // failed assertion also ends the whole test, so later rows are not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // These are EXPECT so that a wrong row shows all three fields at once.
    EXPECT_EQ(got->unix_seconds, c.unix_seconds);
    EXPECT_EQ(got->nanos, c.nanos);
    EXPECT_EQ(got->offset_seconds, c.offset_seconds);
  }
}

struct Refused {
  std::string_view text;
  std::string_view reason;  // a part of the error text
};

// Some rows depend on how the fields are read. 15278112 has eight digits, so it is a date with
// month 81 and not a Unix time, and 13/01/2018 is month first, with no second try as day first.
// 1900-02-29 fails where 2000-02-29 passes, because a century year is a leap year only when 400
// divides it. 9223372036854775808 is one more than the largest int64_t. Rows that end in a blank
// or a stray letter show that the whole text has to be used. With AM or PM, hours 0 and 13 are
// refused.
constexpr Refused kRefused[] = {
    {"yesterday", "could not parse"},
    {"now", "could not parse"},
    // Digits alone.
    {"1", "too few digits"},
    {"0", "too few digits"},
    {"12", "too few digits"},
    {"123", "too few digits"},
    {"00000", "zero Unix time"},
    {"0000000000", "zero Unix time"},
    {"9223372036854775808", "Unix time out of range"},
    {"99999999999999999999999", "Unix time out of range"},
    {"20181301", "month out of range"},
    {"20180631", "day out of range"},
    {"20190229", "day out of range"},
    {"15278112", "month out of range"},
    {"+1527811200", "could not parse"},
    {"-1527811200", "could not parse"},
    // ISO.
    {"2018-13-01", "month out of range"},
    {"2018-00-10", "month out of range"},
    {"2018-04-31", "day out of range"},
    {"2018-04-00", "day out of range"},
    {"2019-02-29", "day out of range"},
    {"1900-02-29", "day out of range"},
    {"2018-06-01T24:00", "hour out of range"},
    {"2018-06-01T10:60", "minute out of range"},
    {"2018-06-01T10:00:60", "second out of range"},
    {"2018-06-01T10:00+24:00", "zone offset out of range"},
    {"2018-06-01T10:00+02:60", "zone offset out of range"},
    {"2018-6-1", "could not parse"},
    {"18-06-01", "could not parse"},
    {"2018-06-01x", "could not parse"},
    {"2018-06-01T", "could not parse"},
    {"2018-06-01T10", "could not parse"},
    {"2018-06-01T10:0", "could not parse"},
    {"2018-06-01T10:00:00.", "could not parse"},
    {"2018-06-01T10:00+2", "could not parse"},
    {"2018-06-01T10:00+02:", "could not parse"},
    {"2018-06-01 10:00:00 PST extra", "could not parse"},
    {"2018-06-01 ", "could not parse"},
    {" 2018-06-01", "could not parse"},
    {"2018-06-01\t10:00", "could not parse"},
    {"2018-06-01Z", "could not parse"},
    // Slash and dot dates.
    {"13/01/2018", "month out of range"},
    {"2/30/2018", "day out of range"},
    {"2018/02/30", "day out of range"},
    {"6/1/2018 13:00 PM", "hour out of range for AM/PM"},
    {"6/1/2018 0:30 AM", "hour out of range for AM/PM"},
    {"6/1/2018 25:00", "hour out of range"},
    {"123/1/2018", "could not parse"},
    {"6/1/201", "could not parse"},
    {"6/1", "could not parse"},
    {"6/1/2018 10", "could not parse"},
    {"6-1/2018", "could not parse"},
    {"6.31.2018", "day out of range"},
    {"6.1/2018", "could not parse"},
    // English forms.
    {"Mon, 02 Foo 2006 15:04:05 MST", "could not parse"},
    {"Jan 32, 2006", "day out of range"},
    {"Feb 29, 2019", "day out of range"},
    {"Ja 2, 2006", "could not parse"},
    {"Jan 2, 2006 at", "could not parse"},
    {"Jan 2, 2006 by 3pm", "could not parse"},
    {"Mon, 02-Jan 2006", "could not parse"},
    {"Mon Jan  2 15:04:05", "could not parse"},
    {"Someday, 02 Jan 2006", "could not parse"},
    {"Mon02 Jan 2006", "could not parse"},
    // Year 年 month 月 day 日.
    {"2006年13月02日", "month out of range"},
    {"2006年01月02", "could not parse"},
    {"2006年01月02日15:04:05", "could not parse"},
    // Zones.
    // Zones: only a known abbreviation in any case, or two to five upper-case
    // letters, stands in the zone position; and no word stands for a date.
    {"6/1/2018 10:00 PM Europe", "unknown time zone \"Europe\""},
    {"2018-06-01 10:00 yesterday", "unknown time zone \"yesterday\""},
    {"2018-06-01 10:00 Xyz", "unknown time zone \"Xyz\""},
    {"2018-06-01 10:00 ABCDEF", "unknown time zone \"ABCDEF\""},
    {"2018-06-01 10:00 Q", "unknown time zone \"Q\""},
    {"Mon, 02 Jan 2006 15:04:05 CET CEST", "could not parse"},
    {"yesterday", "could not parse"},
    {"CET", "could not parse"},
    {"CET 2018-06-01", "could not parse"},
};

TEST(DateParserTest, RefusesMalformedAndOutOfRangeValues) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.text);
    const Result<Instant> got = ParseAny(c.text);
    // got->unix_seconds is read only if the assertion fails, that is, when a value is there.
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->unix_seconds;
    const std::string& message = got.error().message;
    // Only a part is searched for, so the reason "hour out of range" would also match the AM/PM
    // message, which begins with the same words; the rows for AM and PM therefore spell out the
    // longer text.
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // The value is quoted once, and nothing else of the request is echoed.
    const std::string quoted = "\"" + std::string(c.text) + "\"";
    // The value has to stand at the very end, after the reason. For a bad zone the message has the
    // zone quoted earlier and the whole value last.
    EXPECT_TRUE(message.ends_with(quoted)) << message;
  }
}

// Compares the whole message, where the table rows look only for a part and the quoted ending:
// here the word between zone and value is fixed too.
TEST(DateParserTest, UnknownZoneTextNamesZoneAndValue) {
  const Result<Instant> got = ParseAny("2018-06-01 10:00 Europe");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "unknown time zone \"Europe\" in \"2018-06-01 10:00 Europe\"");
}

// Cannot be a row of kRefused: that loop wants the quoted value at the end of the message, and the
// message for empty text quotes nothing.
TEST(DateParserTest, RefusesEmptyText) {
  const Result<Instant> got = ParseAny("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "empty date");
}

TEST(DateParserTest, RefusesOverlongInput) {
  // Far more tokens than any layout has; must be refused, not read out of bounds.
  std::string text = "2018-06-01";
  // Gives 101 blank-separated pieces, the date and 100 numbers, 210 characters in all.
  for (int i = 0; i < 100; ++i) text += " 1";
  const Result<Instant> got = ParseAny(text);
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, so this test leaves open how a long value is quoted.
  EXPECT_TRUE(got.error().message.starts_with("could not parse date")) << got.error().message;
}

}  // namespace
}  // namespace pm::dateparse
