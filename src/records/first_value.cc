/*
 * Scans a request body byte by byte to find where its leading JSON object ends, rewriting on the
 * way the tokens that would trouble the later readers. The edit buffer stays empty until the first
 * edit, and whether it is empty decides at the end if the result owns edited text, owns the
 * repaired body or points into the caller's body. The scan follows strings, bracket depth and
 * number tokens; the rest of the grammar is left to the parser.
 */
#include "records/first_value.h"

#include <cstdint>
#include <utility>

#include <simdjson.h>

#include "json/writer.h"

namespace pm::records {
namespace {

constexpr int kMaxDepth = 100;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the value of four hex digits, or -1 when one is missing or not hex. Since -1 lies in
// neither surrogate range, a bad escape passes through the scan unedited.
int HexUnit(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// An integer token beyond both int64 and uint64, which the DOM parser refuses
// although it is a valid JSON number.
bool BeyondSixtyFourBits(std::string_view token) {
  const bool negative = token.front() == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
  }
  if (digits.size() > 1 && digits.front() == '0') return false;  // malformed; left to the parser
  // Without leading zeros, text of equal length compares in numeric order: 18446744073709551615 is
  // kept as it is, 18446744073709551616 is beyond.
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

}  // namespace

Result<std::optional<FirstValue>> CutFirstValue(std::string_view body) {
  // Repairing never moves one ASCII byte past another, so the structure stays
  // as it was; invalid bytes outside strings are then refused by the parser.
  std::string repaired;
  std::string_view in = body;
  if (!simdjson::validate_utf8(body.data(), body.size())) {
    repaired = json::RepairUtf8(body);
    in = repaired;
  }
  size_t i = 0;
  while (i < in.size() && IsJsonSpace(in[i])) ++i;
  if (i == in.size()) return InvalidArgumentError("empty JSON body");
  const std::string_view rest = in.substr(i);
  if (rest.starts_with("null")) return std::optional<FirstValue>();
  // A body cut off inside null, such as "nu", is reported as truncated and not as a value of the
  // wrong type.
  if (rest.size() < 4 && std::string_view("null").starts_with(rest)) {
    return InvalidArgumentError("malformed JSON: unexpected end of input");
  }
  if (rest.front() != '{') return InvalidArgumentError("JSON body is neither an object nor null");

  FirstValue out;
  std::string text;  // the edited value, built at the first edit
  // Starting at i keeps leading space out of the edited text, so begin can stay 0 for it.
  size_t copied = i;
  const auto flush = [&](size_t upto) {
    text.append(in.substr(copied, upto - copied));
    copied = upto;
  };
  const auto truncated = [] { return InvalidArgumentError("malformed JSON: unexpected end of input"); };

  int depth = 0;
  size_t k = i;
  for (;;) {
    if (k >= in.size()) return truncated();
    const char c = in[k];
    if (c == '"') {
      ++k;
      for (;;) {
        if (k >= in.size()) return truncated();
        if (in[k] == '"') {
          ++k;
          break;
        }
        if (in[k] != '\\') {
          ++k;
          continue;
        }
        if (k + 1 >= in.size()) return truncated();
        if (in[k + 1] == 'u') {
          const int unit = HexUnit(in, k + 2);
          if (IsHighSurrogate(unit) && in.substr(k + 6, 2) == "\\u" &&
              IsLowSurrogate(HexUnit(in, k + 8))) {
            k += 12;
            continue;
          }
          if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            // The text before the escape is copied first; moving copied past its 6 bytes then
            // drops the original.
            flush(k);
            text.append("\\ufffd");
            k += 6;
            copied = k;
            continue;
          }
        }
        // Skipping the escaped character as well keeps \" from ending the string.
        k += 2;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return InvalidArgumentError("JSON nested deeper than 100 levels");
      ++k;
      continue;
    }
    if (c == '}' || c == ']') {
      ++k;
      // Kinds of bracket are not matched here, so "{]" also ends the value. Bytes after the end
      // are not looked at.
      if (--depth == 0) break;
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      const size_t start = k;
      while (k < in.size() && (IsDigit(in[k]) || in[k] == '-' || in[k] == '+' || in[k] == '.' ||
                               in[k] == 'e' || in[k] == 'E')) {
        ++k;
      }
      const std::string_view token = in.substr(start, k - start);
      if (BeyondSixtyFourBits(token)) {
        // The flush runs to the end of the token, so the digits stay and ".0" follows them.
        flush(k);
        text.append(".0");
      }
      continue;
    }
    ++k;
  }
  if (!text.empty()) {
    flush(k);
    out.owned = std::move(text);
    out.in_owned = true;
    out.size = out.owned.size();
  } else {
    out.begin = i;
    out.size = k - i;
    if (!repaired.empty()) {
      // The offset i was counted in the repaired text, so begin stays right once that text is
      // moved.
      out.owned = std::move(repaired);
      out.in_owned = true;
    }
  }
  return std::optional<FirstValue>(std::move(out));
}

}  // namespace pm::records
