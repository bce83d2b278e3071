// The operator-facing clock format "2024/03/05 - 17:02:11", in the process's
// local time zone, shared by the request log and the nightly purge line.
#pragma once

#include <ctime>
#include <string>

namespace pm::output {

// Formats t in local time as year/month/day - hh:mm:ss. The text is the
// calling thread's own, valid until its next call of the same function: the
// request log asks for it on every request, and a copy would cost an
// allocation each time.
const std::string& FormatLogTime(std::time_t t);

// The same, with a plain space instead of " - " (the panic report's form).
const std::string& FormatPlainLogTime(std::time_t t);

}  // namespace pm::output
