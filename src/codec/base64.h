// Standard Base64 (RFC 4648 alphabet with + and /, padded with =), the form in
// which byte strings such as tree hashes appear in JSON answers.
#pragma once

#include <string>
#include <string_view>

namespace pm::codec {

std::string Base64Encode(std::string_view bytes);

}  // namespace pm::codec
