/*
 * Turns strings and numbers into JSON text by appending to a string the caller owns.
 * Utf8SequenceLength decides what counts as valid UTF-8 for both RepairUtf8 and AppendString, so
 * the two replace exactly the same bytes. AppendDouble reports a value it cannot write by its
 * result, and JsonWriter::Double turns that into the writer's failed state.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace pm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. The length left is tested before any
// later byte is read.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return (cont(i + 1) && cont(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return (cont(i + 1) && cont(i + 2) && cont(i + 3)) ? 4 : 0;
  }
  return 0;
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so a broken sequence can give several replacements: E2 82 41
      // becomes two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending run [start, end) in one go. Each branch that writes an escape must flush
  // first and then move start past the bytes it replaced, or they would appear twice.
  const auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the last bit matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i + 3;
    }
    // Other valid sequences leave start alone and so stay in the pending run.
    i += n;
  }
  flush(i);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest round-trip digits come from the scientific form; they are
  // laid out the way JavaScript's Number::toString does. The fixed form of
  // to_chars would print a large integral double with all of its exact
  // digits (2^63 as 9223372036854775808, not 9223372036854776000).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, r.ptr);
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars does not accept a leading plus, so the one in "1e+21" is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the point

  if (v == 0 || (exponent >= -6 && exponent < 21)) {
    // Three layouts follow from point. 1.5e-04 has digits 15 and point -3, giving 0.00015; 2^63
    // has 16 digits and point 19, so three zeros are added; 1.25e+01 has point 2, giving 12.5.
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits);
    } else if (point >= count) {
      out.append(digits);
      out.append(static_cast<size_t>(point - count), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(point));
    }
    return true;
  }
  out.append(digits, 0, 1);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Writing the exponent as an integer drops the zero padding of to_chars: 1e-07 becomes 1e-7.
  AppendInt(out, exponent < 0 ? -exponent : exponent);
  return true;
}

void JsonWriter::Double(double v) {
  Separate();
  if (!AppendDouble(out_, v)) {
    // The null keeps the text well formed while Fail records that it must not be used.
    out_.append("null");
    Fail("json: unsupported value: non-finite number");
  }
  comma_ = true;
}

}  // namespace pm::json
