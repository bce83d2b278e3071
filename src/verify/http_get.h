// One HTTP GET through libcurl, for pm-verify.
#pragma once

#include <string>

#include "base/error.h"

namespace pm::verify {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET url (at most 30 s, at most 64 MiB of body). The error is the
// transport's: no answer at all.
Result<HttpAnswer> HttpGet(const std::string& url);

}  // namespace pm::verify
