// Hexadecimal text to bytes and back. Decoding accepts both letter cases and
// reports the first character that is not a hex digit before an odd length,
// so a client sees the most specific reason its text was refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::codec {

// Decodes pairs of hex digits from the left. Errors: "invalid byte: U+007A 'z'"
// for the first non-digit, "odd length hex string" when all are digits.
[[nodiscard]] Result<std::string> HexDecode(std::string_view text);

// Lower-case hex, two digits per byte, no separators.
std::string HexEncode(std::string_view bytes);

// Lower-case hex with one blank between bytes ("b0 b9 fd").
std::string HexEncodeSpaced(std::string_view bytes);
void AppendHexSpaced(std::string& out, std::string_view bytes);

}  // namespace pm::codec
