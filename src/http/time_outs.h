// The transport's time-outs as settings (PM_BODY_TIMEOUT_SECONDS and the
// like): a whole number of seconds.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace pm::http {

// A positive whole number of seconds, at most a day; an error for anything
// else, zero included.
[[nodiscard]] Result<std::chrono::seconds> ParseTimeOutSeconds(std::string_view text);

}  // namespace pm::http
