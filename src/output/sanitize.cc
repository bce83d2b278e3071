/*
 * Copies value byte by byte, expanding control bytes to a percent sign and two uppercase hex
 * digits: newline becomes %0A.
 */
#include "output/sanitize.h"

namespace pm::output {

void AppendSanitized(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace pm::output
