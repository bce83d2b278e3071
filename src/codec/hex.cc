/*
 * Converts between bytes and hex digits, working on four bits at a time. Decoding checks the whole
 * text before it converts anything, and the spaced form is written in place at the end of the
 * caller's string.
 */
#include "codec/hex.h"

#include <cstdio>

namespace pm::codec {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names a byte the way a reader recognises it: its code point and the
// character itself (bytes above 0x7F are shown as the Latin-1 character).
std::string DescribeByte(unsigned char c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X '", c);
  std::string out = buf;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // Encodes the code point as two UTF-8 bytes, so the message stays valid UTF-8: 0xE9 becomes C3
    // A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  out.push_back('\'');
  return out;
}

}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  // Runs before the length check, so "12z" is refused for its 'z'; it also means HexValue cannot
  // return -1 in the converting loop below.
  for (char c : text) {
    if (HexValue(c) < 0) {
      return InvalidArgumentError("invalid byte: " + DescribeByte(static_cast<unsigned char>(c)));
    }
  }
  if (text.size() % 2 != 0) return InvalidArgumentError("odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

void AppendHexSpaced(std::string& out, std::string_view bytes) {
  // With no bytes the size below would be start - 1, cutting off the caller's last character.
  if (bytes.empty()) return;
  const size_t start = out.size();
  out.resize(start + bytes.size() * 3 - 1, ' ');
  // Taken after the resize, which may move the buffer.
  char* p = out.data() + start;
  for (unsigned char c : bytes) {
    p[0] = kDigits[c >> 4];
    p[1] = kDigits[c & 0xF];
    p += 3;
  }
}

std::string HexEncodeSpaced(std::string_view bytes) {
  std::string out;
  AppendHexSpaced(out, bytes);
  return out;
}

}  // namespace pm::codec
