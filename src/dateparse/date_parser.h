// A permissive parser for the dates and date-times that clients put into
// query parameters: ISO dates and RFC 3339, slash and dot dates, English
// forms such as RFC 1123, RFC 850 and asctime, year-年-month-月-day-日, and
// bare digits (a year, YYYYMMDD or a Unix time in s, ms, µs or ns).
//
// Stateless and thread-safe; it allocates only to build an error text.
#pragma once

#include <string_view>

#include "base/civil.h"
#include "base/error.h"

namespace pm::dateparse {

// Parses a date or date-time in any of the accepted forms. A value without a
// zone is UTC; a zone abbreviation outside the known table that has two to
// five upper-case letters is UTC too.
[[nodiscard]] pm::Result<pm::Instant> ParseAny(std::string_view text);

}  // namespace pm::dateparse
