// pm-verify from its command line to its exit status, with the streams it
// writes to given, so the whole tool runs the same in tests:
//   0  verified (keygen: the key made; --help and --version: printed on out)
//   1  "pm-verify: FAILED: <what>" on err: a check failed, the service did
//      not answer as needed, or a file could not be written
//   2  "pm-verify: <why>" and the usage on err: the line is wrong, or the
//      key or a file it names cannot be read or parsed
//   3  log with --record or --digest: everything verified, but the record
//      is no longer current; out names the entry that superseded or
//      removed it
// Nothing is checked before the whole line has been read.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "verify/http_get.h"

namespace pm::verify {

inline constexpr int kExitVerified = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotCurrent = 3;

// One GET of a URL: HttpGet for the tool, a served fixture in tests.
using UrlGet = std::function<Result<HttpAnswer>(const std::string& url)>;

// args leaves out the program name; every URL is fetched through get.
int RunPmVerify(std::span<const std::string_view> args, std::ostream& out, std::ostream& err,
                const UrlGet& get);

// The same, over HTTP.
int RunPmVerify(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace pm::verify
