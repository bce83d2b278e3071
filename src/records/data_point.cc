#include "records/data_point.h"

#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "codec/base64.h"
#include "db/bson_fields.h"
#include "codec/hex.h"

namespace pm::records {
namespace {

// ---------------------------------------------------------------------------
// Instants as RFC 3339 text.

constexpr int64_t kSecondsPerDay = 86400;
// LocalInstant compares stored datetimes with this, so that the zero instant comes back as a plain
// Instant{} instead of one carrying the host's zone offset.
constexpr int64_t kZeroUnixMillis = Instant::kZeroUnixSeconds * 1000;

// Division rounding toward negative infinity, where C++ rounds toward zero. For -1 / 86400 the
// quotient is 0 with remainder -1 and the signs differ, so the result is -1: one second before
// 1970 falls on day -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n decimal digits at s[pos]; -1 when one is missing.
int Digits(std::string_view s, size_t pos, size_t n) {
  // A success therefore also proves that s reaches at least pos + n, which ParseRfc3339 relies on
  // when it indexes separators afterwards.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm). Fraction digits beyond the
// ninth are dropped.
std::optional<Instant> ParseRfc3339(std::string_view s) {
  const int year = Digits(s, 0, 4);
  const int month = Digits(s, 5, 2);
  const int day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2);
  const int minute = Digits(s, 14, 2);
  const int second = Digits(s, 17, 2);
  // This must come before the separator checks: two digits found at position 17 mean s has at
  // least 19 characters, so s[4] to s[16] exist.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return {};
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return {};
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return {};
  // Second 60 is refused, so a leap second does not parse.
  if (hour > 23 || minute > 59 || second > 59) return {};

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t first = pos;
    // Value in nanoseconds of the next fraction digit. ".25" adds 2 * 100000000 and 5 * 10000000,
    // giving 250000000. After the ninth digit the scale has become 0, so further digits are
    // consumed but add nothing and cannot overflow.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == first) return {};
  }

  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = Digits(s, pos + 1, 2);
    const int om = Digits(s, pos + 4, 2);
    // The order matters: only once both Digits calls have succeeded is s[pos + 3] known to lie
    // inside s.
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return {};
    // Seconds east of UTC. "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return {};
  }
  // Text left over after the zone makes the whole value invalid.
  if (pos != s.size()) return {};

  // The text gives wall-clock time, so the offset is subtracted to reach UTC. "12:00:00+02:00"
  // becomes 10:00:00 UTC with offset 7200 kept beside it, which lets FormatRfc3339 print the
  // original zone again.
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Instant{local - offset, nanos, offset};
}

// The width is a minimum, padded with zeros. The buffer holds the longest int64, 20 characters
// with its sign, plus the terminator.
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf);
}

// The RFC 3339 text of t in its own zone, or nothing when the year there lies
// outside 0..9999.
std::optional<std::string> FormatRfc3339(const Instant& t) {
  // Shifting by the offset first makes the date and the year check apply to the local calendar
  // day. Because the day is floored, secs stays within 0..86399 for instants before 1970 too.
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) return {};

  std::string out;
  // The longest result: 19 characters of date and time, 10 of fraction and 6 of zone.
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, secs / 3600, 2);
  out.push_back(':');
  AppendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, secs % 60, 2);
  // A whole second gets no fraction at all. Otherwise nine digits are written and trailing zeros
  // cut, so 250000000 prints as ".25"; the non-zero value guarantees that the trimming loop stops
  // at a digit.
  if (t.nanos != 0) {
    std::string frac;
    AppendPadded(frac, t.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  if (t.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes, truncated toward zero; the sign is that of the minutes.
    int32_t zone = t.offset_seconds / 60;
    // -19800 seconds are -330 minutes and print as "-05:30". An offset of -30 seconds truncates to
    // 0 minutes and prints as "+00:00", whereas an offset of exactly 0 took the "Z" branch above.
    out.push_back(zone < 0 ? '-' : '+');
    if (zone < 0) zone = -zone;
    AppendPadded(out, zone / 60, 2);
    out.push_back(':');
    AppendPadded(out, zone % 60, 2);
  }
  return out;
}

// When the instant has no RFC 3339 form, null takes the value's place after the key already
// written, and the error is reported through the writer because this function returns nothing.
void WriteInstant(json::JsonWriter& w, const Instant& t) {
  std::optional<std::string> text = FormatRfc3339(t);
  if (!text) {
    w.Null();
    w.Fail("instant cannot be written: year outside of range [0,9999]");
    return;
  }
  w.String(*text);
}

// The stored datetime read back in the host's zone at that instant.
Instant LocalInstant(int64_t unix_millis) {
  if (unix_millis == kZeroUnixMillis) return Instant{};
  Instant t = Instant::FromUnixMillis(unix_millis, 0);
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  struct tm tm {};
  // tm_gmtoff is the zone's offset in seconds east of UTC at that instant, daylight saving
  // included. Should localtime_r fail, the offset of 0 passed above stands. Only the zone changes
  // here, not the point in time.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

// ---------------------------------------------------------------------------
// Cutting the first JSON value out of a request body.

constexpr int kMaxDepth = 100;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// The -1 that HexUnit gives for a bad escape lies in neither surrogate range, so CutFirstValue
// copies such an escape unchanged and the parser gets to refuse it.
bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// An integer token beyond both int64 and uint64, which the DOM parser refuses
// although it is a valid JSON number.
bool BeyondSixtyFourBits(std::string_view token) {
  // The token is never empty, since the caller starts it at a '-' or a digit it has just seen.
  const bool negative = token.front() == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty()) return false;
  for (char c : digits) {
    // A '.', an exponent or a stray sign lands here: the token is either a double already or
    // malformed, and in both cases needs no ".0".
    if (!IsDigit(c)) return false;
  }
  if (digits.size() > 1 && digits.front() == '0') return false;  // malformed; left to the parser
  // Largest magnitudes of int64 below zero and of uint64 above it. Without leading zeros, a longer
  // digit string is the larger number, and strings of equal length compare like numbers. So
  // 18446744073709551616, with the same 20 digits as the limit, compares greater and counts as
  // beyond.
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

struct FirstValue {
  // The first value, ready for the DOM parser: valid UTF-8, unpaired
  // surrogate escapes written \ufffd, integers beyond 64 bits given a ".0" so
  // that they parse as doubles.
  std::string text;
  // The same with each "-0" written "-0.0"; empty when there is none. The
  // parser reads "-0" as the integer 0, which is what an integer field needs;
  // a body keeps the sign of its negative zero from this text.
  std::string signed_text;
};

// Finds the end of the first value of a body by counting brackets outside
// strings, refusing more than kMaxDepth levels before any parser recurses.
// Gives nothing for a top-level null.
Result<std::optional<FirstValue>> CutFirstValue(std::string_view body) {
  // Repairing never moves one ASCII byte past another, so the structure stays
  // as it was; invalid bytes outside strings are then refused by the parser.
  std::string repaired;
  // The scan works on this view, which points either at the caller's bytes or at the repaired
  // copy. The copy is declared outside the if so that it outlives the view.
  std::string_view in = body;
  if (!simdjson::validate_utf8(body.data(), body.size())) {
    repaired = json::RepairUtf8(body);
    in = repaired;
  }
  size_t i = 0;
  while (i < in.size() && IsJsonSpace(in[i])) ++i;
  // A body of nothing but whitespace is an error, unlike a top-level null, which is accepted as an
  // empty record.
  if (i == in.size()) return InvalidArgumentError("empty JSON body");
  const std::string_view rest = in.substr(i);
  if (rest.starts_with("null")) return std::optional<FirstValue>();
  // A body that stops inside the word, such as "nul", is reported as cut short and not as a wrong
  // kind of value.
  if (rest.size() < 4 && std::string_view("null").starts_with(rest)) {
    return InvalidArgumentError("malformed JSON: unexpected end of input");
  }
  // From here on the scan starts on '{', so depth is 1 after its first step and returns to 0 only
  // at the bracket that ends the value. BindDataPoint also relies on this when it treats the
  // parsed root as an object.
  if (rest.front() != '{') return InvalidArgumentError("JSON body is neither an object nor null");

  FirstValue out;
  std::string& text = out.text;
  // These are offsets into the output, not the input, because earlier edits may already have
  // shifted the two apart.
  std::vector<size_t> negative_zeros;  // positions in text just after a "-0"
  // Start of the input not yet copied to text. Unchanged stretches are appended in one piece, and
  // only when an edit or the end of the value is reached.
  size_t copied = i;
  const auto flush = [&](size_t upto) {
    text.append(in.substr(copied, upto - copied));
    copied = upto;
  };
  const auto truncated = [] { return InvalidArgumentError("malformed JSON: unexpected end of input"); };

  // Braces and square brackets share one counter. A mismatched pair such as "{]" still ends the
  // scan, and the parser then refuses it.
  int depth = 0;
  size_t k = i;
  for (;;) {
    if (k >= in.size()) return truncated();
    const char c = in[k];
    // Strings are skipped as a unit so that brackets, digits and minus signs inside them are
    // neither counted nor patched.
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
          // A high surrogate means HexUnit found four digits, so k + 6 is at most in.size() and
          // substr cannot throw; the && order provides that guarantee. HexUnit checks the bounds
          // of the second escape itself.
          if (IsHighSurrogate(unit) && in.substr(k + 6, 2) == "\\u" &&
              IsLowSurrogate(HexUnit(in, k + 8))) {
            // Both six-character escapes of a valid pair are passed over and copied later as they
            // are.
            k += 12;
            continue;
          }
          if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            flush(k);
            text.append("\\ufffd");
            k += 6;
            copied = k;
            continue;
          }
        }
        k += 2;
      }
      continue;
    }
    if (c == '{' || c == '[') {
      // The check comes after the increment, so 100 open levels pass and the 101st is refused.
      if (++depth > kMaxDepth) return InvalidArgumentError("JSON nested deeper than 100 levels");
      ++k;
      continue;
    }
    if (c == '}' || c == ']') {
      ++k;
      if (--depth == 0) break;
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      // Collects the characters that can occur in a number without checking their order. A
      // malformed token such as "1-2" is copied as it is and left to the parser.
      const size_t start = k;
      while (k < in.size() && (IsDigit(in[k]) || in[k] == '-' || in[k] == '+' || in[k] == '.' ||
                               in[k] == 'e' || in[k] == 'E')) {
        ++k;
      }
      const std::string_view token = in.substr(start, k - start);
      // Only the bare integer spelling needs help; "-0.0" and "-0e1" are different tokens that
      // already parse as doubles. text keeps "-0" and just the position after it is noted, for
      // building signed_text below.
      if (token == "-0") {
        flush(k);
        negative_zeros.push_back(text.size());
      } else if (BeyondSixtyFourBits(token)) {
        // Copying through the end of the token puts the suffix directly behind it, so
        // 18446744073709551616 becomes 18446744073709551616.0.
        flush(k);
        text.append(".0");
      }
      // k already stands past the token, so the ++k at the foot of the loop must be skipped or it
      // would jump over a character such as a closing bracket.
      continue;
    }
    // Whitespace, commas, colons and the letters of true, false and null need no handling here.
    ++k;
  }
  // Copies up to and including the closing bracket. Whatever follows the first value is left out
  // and never reaches the parser.
  flush(k);

  if (!negative_zeros.empty()) {
    std::string& signed_text = out.signed_text;
    signed_text.reserve(text.size() + 2 * negative_zeros.size());
    size_t from = 0;
    // The positions were recorded in ascending order, so a single pass can copy each stretch and
    // put ".0" after it. "[-0,1]" becomes "[-0.0,1]".
    for (size_t at : negative_zeros) {
      signed_text.append(text, from, at - from);
      signed_text.append(".0");
      from = at;
    }
    signed_text.append(text, from, std::string::npos);
  }
  return std::optional<FirstValue>(std::move(out));
}

// ---------------------------------------------------------------------------
// Binding the parsed value to the records.

namespace dom = simdjson::dom;

const char* KindName(dom::element v) {
  switch (v.type()) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "boolean";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// Names the kind found, the dotted path and the kind wanted, for instance "cannot bind JSON string
// to header.additional_properties.delete (integer)".
std::unexpected<Error> KindError(dom::element v, std::string_view path, std::string_view want) {
  return InvalidArgumentError(std::string("cannot bind JSON ") + KindName(v) + " to " + std::string(path) +
                   " (" + std::string(want) + ")");
}

// One code point of key at i folded the way Unicode simple case folding
// relates it to an ASCII letter; 0 when it has no ASCII counterpart.
char FoldedAscii(std::string_view key, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(key[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
  if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
    i += 2;
    return 's';
  }
  if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
    i += 3;
    return 'k';
  }
  // i does not move in this case, so the caller must stop on 0. A NUL byte in the key also yields
  // 0 and counts as no match.
  return 0;
}

// Walks both strings one character at a time. Only key may hold non-ASCII text: a long s takes two
// bytes of key for one letter of name, which is why lengths are not compared up front. The final
// test refuses a key that continues after the name has ended.
bool EqualFold(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char folded = FoldedAscii(key, i);
    const char want = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (folded == 0 || folded != want) return false;
  }
  return i == key.size();
}

// The index of the field named key: an exact match first, else the first that
// matches ignoring case; -1 for a key the record does not have.
int MatchKey(std::string_view key, std::span<const std::string_view> names) {
  // The exact pass covers all names before any folding is tried, so a differently cased name
  // earlier in the list cannot take a key that another name matches exactly.
  for (size_t f = 0; f < names.size(); ++f) {
    if (names[f] == key) return static_cast<int>(f);
  }
  for (size_t f = 0; f < names.size(); ++f) {
    if (EqualFold(key, names[f])) return static_cast<int>(f);
  }
  return -1;
}

// Applies each member of a JSON object whose key names a field, in order.
// null has no effect; anything but an object fails.
template <typename Apply>
Status BindRecord(dom::element v, std::string_view path, std::span<const std::string_view> names,
                  Apply apply) {
  if (v.is_null()) return {};
  if (!v.is_object()) return KindError(v, path, "object");
  // Members are applied in document order, so of two keys naming the same field the later one
  // wins: {"minor":1,"MINOR":2} leaves 2. A later null does not undo an earlier value, because the
  // scalar binders for text, integers and instants ignore null. Unknown keys are skipped, and the
  // first failure ends the loop with earlier members already applied.
  for (dom::key_value_pair member : dom::object(v)) {
    const int field = MatchKey(member.key, names);
    if (field < 0) continue;
    if (Status s = apply(field, member.value); !s) return s;
  }
  return {};
}

std::string Join(std::string_view path, std::string_view key) {
  std::string out(path);
  out.push_back('.');
  out.append(key);
  return out;
}

Status BindText(dom::element v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return KindError(v, path, "text");
  // The type check above makes value_unsafe valid here. The text is copied because the returned
  // view points into the parser's memory, which is gone once BindDataPoint returns.
  out = std::string(v.get_string().value_unsafe());
  return {};
}

Status BindInteger(dom::element v, int64_t& out, std::string_view path) {
  if (v.is_null()) return {};
  // The parser types a token without fraction or exponent as int64 when it
  // fits ("-0" included) and as uint64 above that; every other number is a
  // double, "1.0" and "1e2" alike.
  if (v.type() != dom::element_type::INT64) {
    // Reached for fractions, exponents and values above the int64 maximum, such as
    // 9223372036854775808, which the parser types as uint64. The message shows the parsed number
    // written out again, not necessarily the sender's spelling.
    if (v.is_number()) {
      return InvalidArgumentError("cannot bind JSON number " + simdjson::minify(v) + " to " +
                       std::string(path) + " (64-bit integer)");
    }
    return KindError(v, path, "integer");
  }
  out = v.get_int64().value_unsafe();
  return {};
}

// Null keeps the current value, but an empty string is an error, since ParseRfc3339 finds no year
// in it.
Status BindInstant(dom::element v, Instant& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return KindError(v, path, "RFC 3339 date-time");
  const std::string_view s = v.get_string().value_unsafe();
  std::optional<Instant> t = ParseRfc3339(s);
  if (!t) {
    return InvalidArgumentError("invalid RFC 3339 date-time in " + std::string(path) + ": " +
                     simdjson::minify(v));
  }
  out = *t;
  return {};
}

std::unexpected<Error> InvalidObjectId(std::string_view raw) {
  return InvalidArgumentError("invalid ObjectId in JSON: " + std::string(raw));
}

// "id" takes a 24-digit hex string, "" or null (no ObjectId), or the same
// inside {"$oid": ..} or {"$oidFunc": {"Id": ..}}, "$oid" winning when given.
Status BindObjectId(dom::element v, std::optional<ObjectId>& out) {
  // The element that finally gets decoded: v itself, unless a well-formed wrapper below supplies
  // an inner one.
  dom::element data = v;
  if (v.is_object()) {
    static constexpr std::string_view kForms[] = {"$oid", "$oidFunc"};
    static constexpr std::string_view kFuncFields[] = {"Id"};
    std::optional<dom::element> oid;
    std::optional<dom::element> func_id;
    bool well_formed = true;
    for (dom::key_value_pair member : dom::object(v)) {
      const int form = MatchKey(member.key, kForms);
      if (form == 0) {
        oid = member.value;
      } else if (form == 1) {
        // A null "$oidFunc" counts as not given, so it neither fails nor clears an "Id" found
        // earlier.
        if (member.value.is_null()) continue;
        if (!member.value.is_object()) {
          // data keeps pointing at the whole object, which then fails the string check below and
          // is quoted in full in the error.
          well_formed = false;
          break;
        }
        for (dom::key_value_pair inner : dom::object(member.value)) {
          if (MatchKey(inner.key, kFuncFields) == 0) func_id = inner.value;
        }
      }
    }
    // A malformed wrapper is reported whole, like any other value.
    if (well_formed) {
      // "$oid" wins whatever the order of the members, and even when it is null:
      // {"$oid":null,"$oidFunc":{"Id":".."}} means no ObjectId.
      if (oid) {
        data = *oid;
      } else if (func_id) {
        data = *func_id;
      } else {
        // An object holding neither form, {} included, is refused, whereas a plain null or "" is
        // accepted.
        return InvalidObjectId("");
      }
    }
  }
  if (data.is_null()) {
    // Here null clears the target instead of leaving it alone as the other binders do, so a second
    // "id" of null removes an id bound before it.
    out.reset();
    return {};
  }
  if (!data.is_string()) return InvalidObjectId(simdjson::minify(data));
  const std::string_view digits = data.get_string().value_unsafe();
  if (digits.empty()) {
    out.reset();
    return {};
  }
  // 24 hex digits decode to 12 bytes, the size of an ObjectId, which the memcpy below depends on.
  if (digits.size() != 24) return InvalidObjectId(simdjson::minify(data));
  Result<std::string> bytes = codec::HexDecode(digits);
  if (!bytes) {
    return InvalidArgumentError("invalid ObjectId in JSON: " + simdjson::minify(data) + " (" +
                     bytes.error().message + ")");
  }
  ObjectId id;
  std::memcpy(id.bytes.data(), bytes->data(), id.bytes.size());
  out = id;
  return {};
}

// Depth is bounded by the cut, so the recursion is too.
BodyValue BodyFromJson(dom::element v) {
  BodyValue out;
  switch (v.type()) {
    // out keeps its default value, which stands for null.
    case dom::element_type::NULL_VALUE:
      break;
    case dom::element_type::BOOL:
      out.value = v.get_bool().value_unsafe();
      break;
    case dom::element_type::INT64:
      // Integers in a body become doubles like other JSON numbers, so they are exact only up to
      // 2^53: 9007199254740993 turns into 9007199254740992. Values read from BSON keep int64
      // instead.
      out.value = static_cast<double>(v.get_int64().value_unsafe());
      break;
    case dom::element_type::UINT64:
      out.value = static_cast<double>(v.get_uint64().value_unsafe());
      break;
    case dom::element_type::DOUBLE:
      out.value = v.get_double().value_unsafe();
      break;
    case dom::element_type::STRING:
      out.value = std::string(v.get_string().value_unsafe());
      break;
    case dom::element_type::ARRAY: {
      BodyValue::Array items;
      for (dom::element item : dom::array(v)) items.push_back(BodyFromJson(item));
      out.value = std::move(items);
      break;
    }
    case dom::element_type::OBJECT: {
      BodyValue::Object members;
      for (dom::key_value_pair member : dom::object(v)) {
        // A repeated key keeps its last value. Body keys are compared exactly, without the case
        // folding used for record fields.
        members.insert_or_assign(std::string(member.key), BodyFromJson(member.value));
      }
      out.value = std::move(members);
      break;
    }
  }
  return out;
}

// The field number passed to the lambda is the position in kNames, so the names and the choice of
// target must be changed together. This holds for the other record binders as well.
Status BindVersion(dom::element v, Version& out, std::string_view path) {
  static constexpr std::string_view kNames[] = {"major", "minor"};
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    return BindInteger(value, field == 0 ? out.Major : out.Minor, sub);
  });
}

Status BindSchemaId(dom::element v, SchemaID& out, std::string_view path) {
  static constexpr std::string_view kNames[] = {"namespace", "name", "version"};
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    switch (field) {
      case 0: return BindText(value, out.NameSpace, sub);
      case 1: return BindText(value, out.Name, sub);
      // MatchKey only yields positions within kNames, so the default case stands for the last
      // name. A name added to the list would end up here until it gets a case of its own.
      default: return BindVersion(value, out.Version, sub);
    }
  });
}

Status BindProvenance(dom::element v, AcquisitionProvenance& out, std::string_view path) {
  static constexpr std::string_view kNames[] = {"source_name", "source_creation_date_time",
                                                "modality"};
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    switch (field) {
      case 0: return BindText(value, out.SourceName, sub);
      case 1: return BindText(value, out.SourceCreationDateTime, sub);
      default: return BindText(value, out.Modality, sub);
    }
  });
}

Status BindAdditional(dom::element v, AdditionalProperties& out, std::string_view path) {
  static constexpr std::string_view kNames[] = {"sequence_id", "delete"};
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    return BindInteger(value, field == 0 ? out.SequenceID : out.Delete, sub);
  });
}

// Binds into the header as it stands, so when "header" occurs twice, fields absent from the second
// object keep the values of the first. After a failure the header may be partly filled;
// BindDataPoint then returns the error and drops the record.
Status BindHeader(dom::element v, Header& out) {
  static constexpr std::string_view kNames[] = {"id",        "creation_date_time",
                                                "schema_id", "acquisition_provenance",
                                                "user_id",   "additional_properties"};
  constexpr std::string_view path = "header";
  return BindRecord(v, path, kNames, [&](int field, dom::element value) -> Status {
    const std::string sub = Join(path, kNames[field]);
    switch (field) {
      case 0: return BindText(value, out.ID, sub);
      case 1: return BindInstant(value, out.CreationDateTime, sub);
      case 2: return BindSchemaId(value, out.SchemaID, sub);
      case 3: return BindProvenance(value, out.AcquisitionProvenance, sub);
      case 4: return BindText(value, out.UserID, sub);
      default: return BindAdditional(value, out.AdditionalProperties, sub);
    }
  });
}

// ---------------------------------------------------------------------------
// JSON output.

void WriteBody(json::JsonWriter& w, const BodyValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Instant>) {
          WriteInstant(w, x);
        } else if constexpr (std::is_same_v<T, BodyValue::Array>) {
          w.BeginArray();
          for (const BodyValue& item : x) WriteBody(w, item);
          w.EndArray();
        } else {
          // The one alternative left is BodyValue::Object. A new alternative needs its own branch
          // above, here and in AppendBody, or it would be handled as an object.
          w.BeginObject();
          for (const auto& [key, item] : x) {
            w.Key(key);
            WriteBody(w, item);
          }
          w.EndObject();
        }
      },
      v.value);
}

void WriteAdditional(json::JsonWriter& w, const AdditionalProperties& a) {
  w.BeginObject();
  w.Key("sequence_id");
  w.Int(a.SequenceID);
  w.Key("delete");
  w.Int(a.Delete);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Document form.

// Keeps track of whether every append succeeded.
class DocWriter {
 public:
  bool ok() const { return ok_; }
  // Once false, ok_ stays false, so a caller can make a run of appends and test the outcome once
  // at the end.
  void Check(bool appended) { ok_ = ok_ && appended; }

  // Stores the narrower BSON type when the value fits: 5 becomes an int32 and 3000000000 an int64.
  // BodyFromBson widens both back to int64, so the difference does not show after reading.
  void Integer(bson_t* doc, std::string_view key, int64_t v) {
    if (v >= INT32_MIN && v <= INT32_MAX) {
      Check(bson_append_int32(doc, key.data(), static_cast<int>(key.size()),
                              static_cast<int32_t>(v)));
    } else {
      Check(bson_append_int64(doc, key.data(), static_cast<int>(key.size()), v));
    }
  }
  void Text(bson_t* doc, std::string_view key, std::string_view v) {
    // Lengths are passed explicitly because string views need not end in a NUL byte.
    Check(bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), v.data(),
                           static_cast<int>(v.size())));
  }

 private:
  bool ok_ = true;
};

// A document or array appended in place to its parent, closed when it goes
// out of scope. The child shares the parent's buffer: it is ended, never
// destroyed.
class Nested {
 public:
  enum Kind { kDocument, kArray };
  Nested(DocWriter& dw, bson_t* parent, std::string_view key, Kind kind)
      : dw_(dw), parent_(parent), kind_(kind) {
    const int len = static_cast<int>(key.size());
    // While the child is open, further appends must go to it and not to the parent, as libbson
    // requires. A failed begin is recorded in dw_ and leaves open_ false.
    open_ = kind == kArray ? bson_append_array_begin(parent, key.data(), len, &child_)
                           : bson_append_document_begin(parent, key.data(), len, &child_);
    dw_.Check(open_);
  }
  // The end call writes the child's final size into the shared buffer, and it can fail too, hence
  // the Check. After a failed begin there is nothing to end.
  ~Nested() {
    if (!open_) return;
    dw_.Check(kind_ == kArray ? bson_append_array_end(parent_, &child_)
                              : bson_append_document_end(parent_, &child_));
  }
  // A copy would end the same child twice.
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

  bool open() const { return open_; }
  bson_t* get() { return &child_; }

 private:
  DocWriter& dw_;
  bson_t* parent_;
  Kind kind_;
  bool open_ = false;
  // Left uninitialised on purpose: the begin call in the constructor sets it up.
  bson_t child_;
};

void AppendBody(DocWriter& dw, bson_t* doc, std::string_view key, const BodyValue& v) {
  const char* k = key.data();
  const int len = static_cast<int>(key.size());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          dw.Check(bson_append_null(doc, k, len));
        } else if constexpr (std::is_same_v<T, bool>) {
          dw.Check(bson_append_bool(doc, k, len, x));
        } else if constexpr (std::is_same_v<T, double>) {
          dw.Check(bson_append_double(doc, k, len, x));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          dw.Integer(doc, key, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          dw.Text(doc, key, x);
        } else if constexpr (std::is_same_v<T, Instant>) {
          // BSON keeps milliseconds in UTC, so finer digits and the zone offset are not stored.
          // LocalInstant supplies the host's zone on the way back.
          dw.Check(bson_append_date_time(doc, k, len, x.UnixMillis()));
        } else if constexpr (std::is_same_v<T, BodyValue::Array>) {
          // The array is closed when this branch ends, after its last item and before the caller
          // appends the next sibling to doc.
          Nested arr(dw, doc, key, Nested::kArray);
          if (!arr.open()) return;
          for (size_t i = 0; i < x.size() && dw.ok(); ++i) {
            char buf[16];
            const char* index;
            // BSON arrays are documents with the keys "0", "1", "2" and so on. libbson may return
            // a pointer to a constant string and leave buf untouched, so the key must be taken
            // from index and not from buf.
            const size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &index, buf, sizeof buf);
            AppendBody(dw, arr.get(), std::string_view(index, n), x[i]);
          }
        } else {
          Nested obj(dw, doc, key, Nested::kDocument);
          if (!obj.open()) return;
          for (const auto& [name, item] : x) {
            if (!dw.ok()) break;
            AppendBody(dw, obj.get(), name, item);
          }
        }
      },
      v.value);
}

// Reading documents: each reader takes the element an iterator stands on and
// leaves its target alone when the element has another type.

using db::ReadInteger;
using db::ReadText;

std::string_view Key(const bson_iter_t* it) { return db::KeyOf(it); }

// Calls apply for each element of an embedded document and does nothing for any other type.
// Elements come in stored order, so a repeated key leaves the value read last.
template <typename Apply>
void ReadRecord(const bson_iter_t* it, Apply apply) {
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return;
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return;
  while (bson_iter_next(&child)) apply(Key(&child), &child);
}

// Declared ahead because this function and ObjectFromBson call each other for nested documents.
BodyValue BodyFromBson(const bson_iter_t* it);

BodyValue::Object ObjectFromBson(const bson_iter_t* it) {
  BodyValue::Object members;
  bson_iter_t child;
  if (bson_iter_recurse(it, &child)) {
    while (bson_iter_next(&child)) {
      members.insert_or_assign(std::string(Key(&child)), BodyFromBson(&child));
    }
  }
  return members;
}

BodyValue BodyFromBson(const bson_iter_t* it) {
  BodyValue out;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      out.value = bson_iter_double(it);
      break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // Built with the stored length, so NUL bytes inside the text survive.
      out.value = std::string(s, len);
      break;
    }
    case BSON_TYPE_DOCUMENT:
      out.value = ObjectFromBson(it);
      break;
    case BSON_TYPE_ARRAY: {
      BodyValue::Array items;
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) items.push_back(BodyFromBson(&child));
      }
      out.value = std::move(items);
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      // Only the bytes are kept, as Base64 text; the binary subtype is dropped.
      out.value = codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len));
      break;
    }
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, id.bytes.size());
      out.value = id.Hex();
      break;
    }
    case BSON_TYPE_BOOL:
      out.value = bson_iter_bool(it);
      break;
    case BSON_TYPE_DATE_TIME:
      out.value = LocalInstant(bson_iter_date_time(it));
      break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      BodyValue::Object members;
      // A regular expression becomes an object with "pattern" and "options"; a null pointer is
      // replaced by "" because std::string cannot be built from one.
      members["pattern"].value = std::string(pattern ? pattern : "");
      members["options"].value = std::string(options ? options : "");
      out.value = std::move(members);
      break;
    }
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0;
      const char* code = nullptr;
      if (bson_iter_type(it) == BSON_TYPE_CODE) {
        code = bson_iter_code(it, &len);
      } else {
        uint32_t scope_len = 0;
        const uint8_t* scope = nullptr;
        // Only the code text is used, and the scope document is dropped. The length lies in a
        // separate argument for each of the two types, hence the two calls.
        code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      }
      out.value = std::string(code ? code : "", code ? len : 0);
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      out.value = std::string(s ? s : "", s ? len : 0);
      break;
    }
    case BSON_TYPE_INT32:
      out.value = static_cast<int64_t>(bson_iter_int32(it));
      break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0;
      uint32_t i = 0;
      bson_iter_timestamp(it, &t, &i);
      BodyValue::Object members;
      // A BSON timestamp is a pair of unsigned 32-bit numbers, both of which fit into int64
      // without loss.
      members["t"].value = static_cast<int64_t>(t);
      members["i"].value = static_cast<int64_t>(i);
      out.value = std::move(members);
      break;
    }
    case BSON_TYPE_INT64:
      out.value = bson_iter_int64(it);
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      // Decimals are kept as text, since a double could not hold all of their digits.
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      out.value = std::string(text);
      break;
    }
    // These types leave out at its default, so they read as null.
    default:  // null, undefined, MinKey, MaxKey, DBPointer
      break;
  }
  return out;
}

void ReadAdditional(const bson_iter_t* it, AdditionalProperties& out) {
  ReadRecord(it, [&](std::string_view key, const bson_iter_t* v) {
    if (key == "sequence_id") {
      ReadInteger(v, out.SequenceID);
    } else if (key == "delete") {
      ReadInteger(v, out.Delete);
    }
  });
}

void ReadHeader(const bson_iter_t* it, Header& out) {
  ReadRecord(it, [&](std::string_view key, const bson_iter_t* v) {
    if (key == "id") {
      ReadText(v, out.ID);
    } else if (key == "creation_date_time") {
      // Any type other than a datetime leaves the default instant in place.
      if (BSON_ITER_HOLDS_DATE_TIME(v)) out.CreationDateTime = LocalInstant(bson_iter_date_time(v));
    } else if (key == "schema_id") {
      ReadRecord(v, [&](std::string_view k, const bson_iter_t* s) {
        if (k == "namespace") {
          ReadText(s, out.SchemaID.NameSpace);
        } else if (k == "name") {
          ReadText(s, out.SchemaID.Name);
        } else if (k == "version") {
          ReadRecord(s, [&](std::string_view vk, const bson_iter_t* n) {
            if (vk == "major") {
              ReadInteger(n, out.SchemaID.Version.Major);
            } else if (vk == "minor") {
              ReadInteger(n, out.SchemaID.Version.Minor);
            }
          });
        }
      });
    } else if (key == "acquisition_provenance") {
      ReadRecord(v, [&](std::string_view k, const bson_iter_t* p) {
        if (k == "source_name") {
          ReadText(p, out.AcquisitionProvenance.SourceName);
        } else if (k == "source_creation_date_time") {
          ReadText(p, out.AcquisitionProvenance.SourceCreationDateTime);
        } else if (k == "modality") {
          ReadText(p, out.AcquisitionProvenance.Modality);
        }
      });
    } else if (key == "user_id") {
      ReadText(v, out.UserID);
    } else if (key == "additional_properties") {
      ReadAdditional(v, out.AdditionalProperties);
    }
  });
}

}  // namespace

std::string ObjectId::Hex() const {
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ObjectId NewObjectId() {
  bson_oid_t oid;
  // The null context makes libbson use its default one to generate the id.
  bson_oid_init(&oid, nullptr);
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

Result<DataPoint> BindDataPoint(std::string_view body) {
  Result<std::optional<FirstValue>> cut = CutFirstValue(body);
  if (!cut) return std::unexpected(cut.error());
  DataPoint dp;
  // A null body is not an error: the caller gets a record with defaults throughout.
  if (!cut->has_value()) return dp;  // a top-level null
  const FirstValue& first = **cut;

  // Elements point into memory owned by their parser, so it has to outlive them. Parsing the
  // signed text with this same parser would invalidate root, which is why there is a second one
  // below.
  dom::parser parser;
  dom::element root;
  // The final true lets simdjson copy the text into a buffer with the padding it needs to read
  // past the end.
  if (auto err = parser.parse(first.text.data(), first.text.size(), true).get(root)) {
    return InvalidArgumentError(std::string("malformed JSON: ") + simdjson::error_message(err));
  }
  // The signed text has the same structure, member for member; the body is
  // taken from it so that a negative zero keeps its sign.
  dom::parser signed_parser;
  std::optional<dom::object> signed_root;
  if (!first.signed_text.empty()) {
    dom::element e;
    if (auto err = signed_parser.parse(first.signed_text.data(), first.signed_text.size(), true)
                       .get(e)) {
      return InvalidArgumentError(std::string("malformed JSON: ") + simdjson::error_message(err));
    }
    signed_root = dom::object(e);
  }

  static constexpr std::string_view kNames[] = {"id", "header", "body"};
  const dom::object members(root);
  // Walks the signed members in step with the plain ones. Without a signed text it stays a default
  // iterator and is neither read nor advanced.
  auto signed_member = signed_root ? signed_root->begin() : dom::object::iterator();
  for (dom::key_value_pair member : members) {
    const int field = MatchKey(member.key, kNames);
    if (field == 0) {
      if (Status s = BindObjectId(member.value, dp.ID); !s) return std::unexpected(s.error());
    } else if (field == 1) {
      if (Status s = BindHeader(member.value, dp.Header); !s) return std::unexpected(s.error());
    } else if (field == 2) {
      // For {"body":-0} the plain text would give the integer 0 and lose the sign, while the
      // signed text gives the double -0.0. The header always uses the plain text, because
      // BindInteger refuses doubles. A repeated "body" replaces the earlier one whole.
      dp.Body = BodyFromJson(signed_root ? signed_member.value() : member.value);
    }
    // This must run for every member, unknown keys included, or the two walks would fall out of
    // step and the body would be taken from another member.
    if (signed_root) ++signed_member;
  }
  return dp;
}

// "id" is left out when the record has none, but the header fields are all written, empty strings
// and zeros included.
void WriteJson(json::JsonWriter& w, const DataPoint& dp) {
  const Header& h = dp.Header;
  w.BeginObject();
  if (dp.ID) {
    w.Key("id");
    w.String(dp.ID->Hex());
  }
  w.Key("header");
  w.BeginObject();
  w.Key("id");
  w.String(h.ID);
  w.Key("creation_date_time");
  WriteInstant(w, h.CreationDateTime);
  w.Key("schema_id");
  w.BeginObject();
  w.Key("namespace");
  w.String(h.SchemaID.NameSpace);
  w.Key("name");
  w.String(h.SchemaID.Name);
  w.Key("version");
  w.BeginObject();
  w.Key("major");
  w.Int(h.SchemaID.Version.Major);
  w.Key("minor");
  w.Int(h.SchemaID.Version.Minor);
  w.EndObject();
  w.EndObject();
  w.Key("acquisition_provenance");
  w.BeginObject();
  w.Key("source_name");
  w.String(h.AcquisitionProvenance.SourceName);
  w.Key("source_creation_date_time");
  w.String(h.AcquisitionProvenance.SourceCreationDateTime);
  w.Key("modality");
  w.String(h.AcquisitionProvenance.Modality);
  w.EndObject();
  w.Key("user_id");
  w.String(h.UserID);
  w.Key("additional_properties");
  WriteAdditional(w, h.AdditionalProperties);
  w.EndObject();
  w.Key("body");
  WriteBody(w, dp.Body);
  w.EndObject();
}

void WriteJson(json::JsonWriter& w, const IdDataPoint& dp) {
  w.BeginObject();
  // This key is capitalised, unlike the "header" of the full record above, so readers of the two
  // outputs must look for different names.
  w.Key("Header");
  w.BeginObject();
  w.Key("id");
  w.String(dp.Header.ID);
  w.Key("additional_properties");
  WriteAdditional(w, dp.Header.AdditionalProperties);
  w.EndObject();
  w.EndObject();
}

Result<db::Bson> ToDocument(const DataPoint& dp) {
  db::Bson doc;
  DocWriter dw;
  bson_t* root = doc.get();
  const Header& h = dp.Header;
  // Without an ID no "_id" element is added to the document.
  if (dp.ID) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, dp.ID->bytes.data(), sizeof oid.bytes);
    dw.Check(bson_append_oid(root, "_id", 3, &oid));
  }
  {
    // The surrounding braces matter: header is closed at the end of this block, and only then may
    // "body" be appended to root.
    Nested header(dw, root, "header", Nested::kDocument);
    bson_t* hd = header.get();
    // An empty id is omitted, whereas the other text fields are stored even when empty.
    if (!h.ID.empty()) dw.Text(hd, "id", h.ID);
    // A key length of -1 tells libbson to measure the NUL-terminated key itself.
    dw.Check(bson_append_date_time(hd, "creation_date_time", -1, h.CreationDateTime.UnixMillis()));
    {
      Nested schema(dw, hd, "schema_id", Nested::kDocument);
      dw.Text(schema.get(), "namespace", h.SchemaID.NameSpace);
      dw.Text(schema.get(), "name", h.SchemaID.Name);
      // Declared after schema, so it is destroyed first: the inner document has to be ended before
      // the one that contains it.
      Nested version(dw, schema.get(), "version", Nested::kDocument);
      dw.Integer(version.get(), "major", h.SchemaID.Version.Major);
      dw.Integer(version.get(), "minor", h.SchemaID.Version.Minor);
    }
    {
      Nested prov(dw, hd, "acquisition_provenance", Nested::kDocument);
      dw.Text(prov.get(), "source_name", h.AcquisitionProvenance.SourceName);
      dw.Text(prov.get(), "source_creation_date_time", h.AcquisitionProvenance.SourceCreationDateTime);
      dw.Text(prov.get(), "modality", h.AcquisitionProvenance.Modality);
    }
    dw.Text(hd, "user_id", h.UserID);
    {
      Nested extra(dw, hd, "additional_properties", Nested::kDocument);
      // Zeros are not stored. On reading, the missing key leaves the default, so this depends on
      // that default being zero.
      if (h.AdditionalProperties.SequenceID != 0) {
        dw.Integer(extra.get(), "sequence_id", h.AdditionalProperties.SequenceID);
      }
      if (h.AdditionalProperties.Delete != 0) {
        dw.Integer(extra.get(), "delete", h.AdditionalProperties.Delete);
      }
    }
  }
  // The header block has ended by now, so failures from closing its subdocuments are already
  // included in ok().
  if (dw.ok()) AppendBody(dw, root, "body", dp.Body);
  if (!dw.ok()) {
    return InternalError("data point cannot be stored as BSON (a body key holds a NUL byte, or the "
                     "document is too large)");
  }
  return doc;
}

DataPoint DataPointFromDocument(const bson_t* doc) {
  DataPoint dp;
  bson_iter_t it;
  // A null or unreadable document yields a record of defaults and no error, so the caller cannot
  // tell it from an empty document.
  if (doc == nullptr || !bson_iter_init(&it, doc)) return dp;
  while (bson_iter_next(&it)) {
    const std::string_view key = Key(&it);
    if (key == "_id") {
      // An "_id" of another type is ignored and leaves dp.ID unset.
      if (BSON_ITER_HOLDS_OID(&it)) {
        ObjectId id;
        std::memcpy(id.bytes.data(), bson_iter_oid(&it)->bytes, id.bytes.size());
        dp.ID = id;
      }
    } else if (key == "header") {
      ReadHeader(&it, dp.Header);
    } else if (key == "body") {
      dp.Body = BodyFromBson(&it);
    }
  }
  return dp;
}

// Reads only the header's id and additional properties and skips everything else, so a large body
// is never converted.
IdDataPoint IdDataPointFromDocument(const bson_t* doc) {
  IdDataPoint dp;
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init(&it, doc)) return dp;
  while (bson_iter_next(&it)) {
    if (Key(&it) != "header") continue;
    ReadRecord(&it, [&](std::string_view key, const bson_iter_t* v) {
      if (key == "id") {
        ReadText(v, dp.Header.ID);
      } else if (key == "additional_properties") {
        ReadAdditional(v, dp.Header.AdditionalProperties);
      }
    });
  }
  return dp;
}

}  // namespace pm::records
