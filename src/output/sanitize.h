// Keeps operator lines whole: bytes below 0x20 and DEL inside a value taken
// from a request are written as %XX, so a value cannot end a line early or
// forge another one.
#pragma once

#include <string>
#include <string_view>

namespace pm::output {

void AppendSanitized(std::string& out, std::string_view value);

inline std::string Sanitized(std::string_view value) {
  std::string out;
  AppendSanitized(out, value);
  return out;
}

}  // namespace pm::output
