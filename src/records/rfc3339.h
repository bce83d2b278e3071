// Instants as RFC 3339 text: the form of every date-time in a data point's
// JSON, read by binding and written by the JSON output; and the reading of a
// stored datetime in the host's local zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/civil.h"
#include "json/writer.h"

namespace pm::records {

// YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm). Fraction digits beyond the
// ninth are dropped. Nothing for any other text.
[[nodiscard]] std::optional<Instant> ParseRfc3339(std::string_view s);

// The RFC 3339 text of t in its own zone, or nothing when the year there lies
// outside 0..9999.
[[nodiscard]] std::optional<std::string> FormatRfc3339(const Instant& t);

// t as RFC 3339 text in its own zone; marks w failed when the year there lies
// outside 0..9999.
void WriteInstant(json::JsonWriter& w, const Instant& t);

// A stored datetime read back in the host's zone at that instant; the zero
// instant's -62135596800000 stays the zero instant.
[[nodiscard]] Instant LocalInstant(int64_t unix_millis);

}  // namespace pm::records
