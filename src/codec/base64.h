// Standard Base64 (RFC 4648 alphabet with + and /, padded with =), the form in
// which byte strings such as tree hashes appear in JSON answers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::codec {

std::string Base64Encode(std::string_view bytes);

// Decodes canonical standard Base64 only: padded to a multiple of four, no
// whitespace, and zero bits where padding leaves bits unused, so that every
// byte string has exactly one accepted text (signed texts compare as bytes).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace pm::codec
