// What the change log refused to vouch for, counted since the start:
// intents, settles and closed gaps whose MAC failed (published as void),
// and records the purge removed that were not as the log holds them
// (written or altered by other means). Shown by Metrics::Text() with the other families.
#pragma once

#include <string>

namespace pm::metrics {

// Thread-safe.
void CountLogUnauthenticated();
void CountPurgedUnseen();
// The exposition of both counters (for Text()).
[[nodiscard]] std::string LogAlarmText();

}  // namespace pm::metrics
