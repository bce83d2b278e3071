/*
 * Turns a setting's text into a bounded duration, or an error that quotes the text.
 */
#include "http/time_outs.h"

#include <charconv>
#include <string>

namespace pm::http {

Result<std::chrono::seconds> ParseTimeOutSeconds(std::string_view text) {
  constexpr long kDay = 24 * 3600;
  long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text: "30s" gives 30 but stops at the s.
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0 || seconds > kDay) {
    return InvalidArgumentError("\"" + std::string(text) +
                                "\" is not a whole number of seconds from 1 to 86400");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace pm::http
