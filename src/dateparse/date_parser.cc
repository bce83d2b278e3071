// The text is first split into tokens (digit runs, letter runs, space runs
// and single marks). A handful of layout recognisers then check the shape of
// the token list and collect the fields they find. Ranges, the zone and the
// instant are worked out once afterwards, so every layout gets the same
// checks and the same error texts.
#include "dateparse/date_parser.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace pm::dateparse {
namespace {

enum class Kind : uint8_t { kNum, kWord, kSpace, kMark };

struct Token {
  Kind kind = Kind::kMark;
  std::string_view text;
  uint64_t value = 0;  // kNum only; saturates at the uint64 maximum
};

// The longest accepted layouts need about twenty tokens.
constexpr size_t kMaxTokens = 32;

struct Tokens {
  std::array<Token, kMaxTokens> items;
  size_t size = 0;
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kMarks[] = {"-", "/", ".", ":", ",", "+", "年", "月", "日"};

// Fails on any byte that no layout uses, and on overlong input.
bool Tokenize(std::string_view text, Tokens& out) {
  size_t i = 0;
  while (i < text.size()) {
    if (out.size == kMaxTokens) return false;
    const char c = text[i];
    size_t j = i + 1;
    Token t;
    if (IsDigit(c)) {
      uint64_t v = static_cast<uint64_t>(c - '0');
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        const auto d = static_cast<uint64_t>(text[j] - '0');
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
      }
      t = {Kind::kNum, text.substr(i, j - i), v};
    } else if (IsAlpha(c)) {
      while (j < text.size() && IsAlpha(text[j])) ++j;
      t = {Kind::kWord, text.substr(i, j - i)};
    } else if (c == ' ') {
      while (j < text.size() && text[j] == ' ') ++j;
      t = {Kind::kSpace, text.substr(i, j - i)};
    } else {
      bool known = false;
      for (std::string_view mark : kMarks) {
        if (text.substr(i).starts_with(mark)) {
          t = {Kind::kMark, mark};
          j = i + mark.size();
          known = true;
          break;
        }
      }
      if (!known) return false;
    }
    out.items[out.size++] = t;
    i = j;
  }
  return true;
}

class Cursor {
 public:
  explicit Cursor(const Tokens& tokens) : tokens_(tokens) {}

  bool AtEnd() const { return pos_ == tokens_.size; }
  size_t Pos() const { return pos_; }
  void Rewind(size_t pos) { pos_ = pos; }

  // A digit run of min_len to max_len digits.
  const Token* Digits(size_t min_len, size_t max_len) {
    const Token* t = Take(Kind::kNum);
    if (t != nullptr && (t->text.size() < min_len || t->text.size() > max_len)) {
      --pos_;
      return nullptr;
    }
    return t;
  }
  bool Number(size_t min_len, size_t max_len, int& out) {
    const Token* t = Digits(min_len, max_len);
    if (t != nullptr) out = static_cast<int>(t->value);
    return t != nullptr;
  }
  const Token* Word() { return Take(Kind::kWord); }
  bool Mark(std::string_view mark) {
    const Token* t = Take(Kind::kMark);
    if (t != nullptr && t->text != mark) --pos_;
    return t != nullptr && t->text == mark;
  }
  bool Space() { return Take(Kind::kSpace) != nullptr; }
  void OptionalSpace() { Space(); }
  // "," or a space or both, as between "Jan 2" and "2006".
  bool CommaOrSpace() {
    const bool comma = Mark(",");
    return Space() || comma;
  }

 private:
  const Token* Take(Kind kind) {
    if (pos_ == tokens_.size || tokens_.items[pos_].kind != kind) return nullptr;
    return &tokens_.items[pos_++];
  }

  const Tokens& tokens_;
  size_t pos_ = 0;
};

enum class Meridiem : uint8_t { kNone, kAm, kPm };

// What a layout found. Nothing here is range-checked yet.
struct Fields {
  int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  Meridiem meridiem = Meridiem::kNone;
  bool has_offset = false;
  int offset_sign = 1;
  int offset_hours = 0;
  int offset_minutes = 0;
  std::string_view zone_name;  // an abbreviation as written, when given one
};

bool EqualsIgnoreCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != lower[i]) return false;
  }
  return true;
}

constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",
                                            "may",     "june",     "july",      "august",
                                            "september", "october", "november", "december"};
constexpr std::string_view kWeekdayNames[] = {"monday", "tuesday",  "wednesday", "thursday",
                                              "friday", "saturday", "sunday"};

// The index of the name that word spells in full or abbreviates to at least
// three letters ("Jan", "Sept", "Thurs"), ignoring case; -1 for none.
int FindName(std::span<const std::string_view> names, std::string_view word) {
  if (word.size() < 3) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (word.size() <= names[i].size() && EqualsIgnoreCase(word, names[i].substr(0, word.size()))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

struct ZoneAbbreviation {
  std::string_view name;  // lower case
  int offset_minutes;
};

// The abbreviations whose offset is known. Some stand for several zones
// around the world; each keeps one meaning here: CST and AST are North
// American (Central, Atlantic), not China or Arabia; IST is India, not
// Ireland or Israel; BST is British Summer Time, not Bangladesh.
constexpr ZoneAbbreviation kZones[] = {
    // Universal time.
    {"z", 0}, {"ut", 0}, {"utc", 0}, {"gmt", 0},
    // North America.
    {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
    {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
    {"akst", -9 * 60}, {"akdt", -8 * 60}, {"hst", -10 * 60}, {"ast", -4 * 60},
    {"adt", -3 * 60}, {"nst", -3 * 60 - 30}, {"ndt", -2 * 60 - 30},
    // South America.
    {"art", -3 * 60}, {"brt", -3 * 60},
    // Europe.
    {"wet", 0}, {"west", 1 * 60}, {"bst", 1 * 60}, {"cet", 1 * 60}, {"cest", 2 * 60},
    {"eet", 2 * 60}, {"eest", 3 * 60}, {"msk", 3 * 60},
    // Africa.
    {"wat", 1 * 60}, {"cat", 2 * 60}, {"sast", 2 * 60}, {"eat", 3 * 60},
    // Asia.
    {"pkt", 5 * 60}, {"ist", 5 * 60 + 30}, {"npt", 5 * 60 + 45}, {"ict", 7 * 60},
    {"wib", 7 * 60}, {"hkt", 8 * 60}, {"sgt", 8 * 60}, {"pht", 8 * 60},
    {"jst", 9 * 60}, {"kst", 9 * 60},
    // Australia and New Zealand.
    {"awst", 8 * 60}, {"acst", 9 * 60 + 30}, {"acdt", 10 * 60 + 30}, {"aest", 10 * 60},
    {"aedt", 11 * 60}, {"nzst", 12 * 60}, {"nzdt", 13 * 60},
};

// Any other word of two to five upper-case letters in the zone position is an
// abbreviation too, one whose offset we cannot know: it is taken as UTC.
// Longer or lower-case words ("Europe", "yesterday") are refused.
bool IsUnknownAbbreviation(std::string_view word) {
  if (word.size() < 2 || word.size() > 5) return false;
  for (char ch : word) {
    if (ch < 'A' || ch > 'Z') return false;
  }
  return true;
}

// Four digits, or two: 00-68 are 2000-2068 and 69-99 are 1969-1999.
bool Year(Cursor& c, Fields& f) {
  if (const Token* t = c.Digits(4, 4)) {
    f.year = static_cast<int64_t>(t->value);
    return true;
  }
  if (const Token* t = c.Digits(2, 2)) {
    f.year = static_cast<int64_t>(t->value) + (t->value < 69 ? 2000 : 1900);
    return true;
  }
  return false;
}

bool MonthName(Cursor& c, Fields& f) {
  const Token* w = c.Word();
  const int index = w != nullptr ? FindName(kMonthNames, w->text) : -1;
  f.month = index + 1;
  return index >= 0;
}

// "+hh:mm", "+hhmm", "+hh" (or "-"), or any word, taken as an abbreviation
// (FromFields decides whether it is one).
bool Zone(Cursor& c, Fields& f) {
  if (const Token* w = c.Word()) {
    f.zone_name = w->text;
    return true;
  }
  if (c.Mark("+")) {
    f.offset_sign = 1;
  } else if (c.Mark("-")) {
    f.offset_sign = -1;
  } else {
    return false;
  }
  f.has_offset = true;
  if (const Token* t = c.Digits(4, 4)) {
    f.offset_hours = static_cast<int>(t->value / 100);
    f.offset_minutes = static_cast<int>(t->value % 100);
    return true;
  }
  if (!c.Number(2, 2, f.offset_hours)) return false;
  return !c.Mark(":") || c.Number(2, 2, f.offset_minutes);
}

// The first nine digits of a fraction of a second, as nanoseconds.
int32_t Nanos(std::string_view digits) {
  int32_t nanos = 0;
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return nanos;
}

// hh:mm[:ss[.fraction]], then an optional AM/PM and an optional zone, each
// after an optional space. The hour stands alone only before AM or PM ("3pm").
bool TimeOfDay(Cursor& c, Fields& f) {
  if (!c.Number(1, 2, f.hour)) return false;
  const bool has_minutes = c.Mark(":");
  if (has_minutes) {
    if (!c.Number(2, 2, f.minute)) return false;
    if (c.Mark(":")) {
      if (!c.Number(2, 2, f.second)) return false;
      if (c.Mark(".")) {
        const Token* fraction = c.Digits(1, std::numeric_limits<size_t>::max());
        if (fraction == nullptr) return false;
        f.nanos = Nanos(fraction->text);
      }
    }
  }
  size_t pos = c.Pos();
  c.OptionalSpace();
  const Token* w = c.Word();
  if (w != nullptr && (EqualsIgnoreCase(w->text, "am") || EqualsIgnoreCase(w->text, "pm"))) {
    f.meridiem = Lower(w->text[0]) == 'a' ? Meridiem::kAm : Meridiem::kPm;
  } else {
    c.Rewind(pos);
  }
  if (!has_minutes && f.meridiem == Meridiem::kNone) return false;
  pos = c.Pos();
  c.OptionalSpace();
  const Fields before = f;
  if (!Zone(c, f)) {
    c.Rewind(pos);
    f = before;
  }
  return true;
}

// The end of the value, or a space and a time of day.
bool OptionalTime(Cursor& c, Fields& f) { return c.AtEnd() || (c.Space() && TimeOfDay(c, f)); }

// 2018-06-01, then optionally "T" or a space and a time of day.
bool IsoLayout(Cursor& c, Fields& f) {
  const Token* y = c.Digits(4, 4);
  if (y == nullptr) return false;
  f.year = static_cast<int64_t>(y->value);
  if (!c.Mark("-") || !c.Number(2, 2, f.month) || !c.Mark("-") || !c.Number(2, 2, f.day)) {
    return false;
  }
  if (c.AtEnd()) return true;
  const Token* t = c.Word();
  if (t != nullptr ? !EqualsIgnoreCase(t->text, "t") : !c.Space()) return false;
  return TimeOfDay(c, f);
}

// year<sep>month<sep>day when the first number has four digits, else
// month<sep>day<sep>year; used with "/" and ".".
bool NumericLayout(Cursor& c, Fields& f, std::string_view sep) {
  if (const Token* y = c.Digits(4, 4)) {
    f.year = static_cast<int64_t>(y->value);
    if (!c.Mark(sep) || !c.Number(1, 2, f.month) || !c.Mark(sep) || !c.Number(1, 2, f.day)) {
      return false;
    }
  } else if (!c.Number(1, 2, f.month) || !c.Mark(sep) || !c.Number(1, 2, f.day) || !c.Mark(sep) ||
             !Year(c, f)) {
    return false;
  }
  return OptionalTime(c, f);
}
bool SlashLayout(Cursor& c, Fields& f) { return NumericLayout(c, f, "/"); }
bool DotLayout(Cursor& c, Fields& f) { return NumericLayout(c, f, "."); }

// 2006年01月02日, then optionally a space and a time of day.
bool CjkLayout(Cursor& c, Fields& f) {
  const Token* y = c.Digits(4, 4);
  if (y == nullptr) return false;
  f.year = static_cast<int64_t>(y->value);
  return c.Mark("年") && c.Number(1, 2, f.month) && c.Mark("月") && c.Number(1, 2, f.day) &&
         c.Mark("日") && OptionalTime(c, f);
}

// "02 Jan 2006 15:04:05 MST" (RFC 1123 past its weekday) and
// "02-Jan-06 15:04:05 MST" (RFC 850 past its weekday).
bool DayFirstLayout(Cursor& c, Fields& f) {
  if (!c.Number(1, 2, f.day)) return false;
  const bool dashes = c.Mark("-");
  if (!dashes && !c.Space()) return false;
  if (!MonthName(c, f) || !(dashes ? c.Mark("-") : c.Space()) || !Year(c, f)) return false;
  return OptionalTime(c, f);
}

// asctime's "Jan  2 15:04:05 2006" (also with a zone before the year), and
// "Jan 2, 2006" with an optional time: "Jan 2, 2006 15:04", "Jan 2, 2006 at 3:04pm".
bool MonthFirstLayout(Cursor& c, Fields& f) {
  if (!MonthName(c, f) || !c.Space() || !c.Number(1, 2, f.day)) return false;
  const size_t pos = c.Pos();
  const Fields before = f;
  if (c.Space() && TimeOfDay(c, f) && c.Space()) {
    const Token* y = c.Digits(4, 4);
    if (y != nullptr && c.AtEnd()) {
      f.year = static_cast<int64_t>(y->value);
      return true;
    }
  }
  c.Rewind(pos);
  f = before;
  if (!c.CommaOrSpace() || !Year(c, f)) return false;
  if (c.AtEnd()) return true;
  if (!c.CommaOrSpace()) return false;
  if (const Token* at = c.Word()) {
    if (!EqualsIgnoreCase(at->text, "at") || !c.Space()) return false;
  }
  return TimeOfDay(c, f);
}

// Either English layout, optionally led by a weekday, which is not checked
// against the date.
bool EnglishLayout(Cursor& c, Fields& f) {
  const Token* w = c.Word();
  if (w != nullptr && FindName(kWeekdayNames, w->text) >= 0) {
    if (!c.CommaOrSpace()) return false;
  } else {
    c.Rewind(0);
  }
  const size_t pos = c.Pos();
  if (DayFirstLayout(c, f) && c.AtEnd()) return true;
  c.Rewind(pos);
  f = Fields{};
  return MonthFirstLayout(c, f);
}

using Layout = bool (*)(Cursor&, Fields&);
constexpr Layout kLayouts[] = {IsoLayout, SlashLayout, DotLayout, CjkLayout, EnglishLayout};

std::unexpected<Error> Refuse(std::string_view what, std::string_view text) {
  std::string message(what);
  message += " in \"";
  message += text;
  message += '"';
  return InvalidArgumentError(std::move(message));
}

std::unexpected<Error> CouldNotParse(std::string_view text) {
  std::string message = "could not parse date \"";
  message += text;
  message += '"';
  return InvalidArgumentError(std::move(message));
}

Result<Instant> FromFields(const Fields& f, std::string_view text) {
  if (f.month < 1 || f.month > 12) return Refuse("month out of range", text);
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return Refuse("day out of range", text);
  int hour = f.hour;
  if (f.meridiem != Meridiem::kNone) {
    if (hour < 1 || hour > 12) return Refuse("hour out of range for AM/PM", text);
    hour = hour % 12 + (f.meridiem == Meridiem::kPm ? 12 : 0);
  } else if (hour > 23) {
    return Refuse("hour out of range", text);
  }
  if (f.minute > 59) return Refuse("minute out of range", text);
  if (f.second > 59) return Refuse("second out of range", text);
  int offset = 0;
  if (f.has_offset) {
    if (f.offset_hours > 23 || f.offset_minutes > 59) return Refuse("zone offset out of range", text);
    offset = f.offset_sign * (f.offset_hours * 3600 + f.offset_minutes * 60);
  } else if (!f.zone_name.empty()) {
    const ZoneAbbreviation* zone = nullptr;
    for (const ZoneAbbreviation& z : kZones) {
      if (EqualsIgnoreCase(f.zone_name, z.name)) zone = &z;
    }
    if (zone != nullptr) {
      offset = zone->offset_minutes * 60;
    } else if (!IsUnknownAbbreviation(f.zone_name)) {
      std::string message = "unknown time zone \"";
      message += f.zone_name;
      message += '"';
      return Refuse(message, text);
    }
  }
  const int64_t local = DaysFromCivil(f.year, f.month, f.day) * 86400 + hour * 3600 +
                        f.minute * 60 + f.second;
  return Instant{local - offset, f.nanos, offset};
}

// A value of digits alone: a year, YYYYMMDD, or a Unix time whose unit
// follows from the number of digits.
Result<Instant> FromDigits(const Token& t, std::string_view text) {
  const size_t n = t.text.size();
  if (n < 4) return Refuse("too few digits", text);
  if (n == 4 || n == 8) {
    const auto v = static_cast<int64_t>(t.value);
    Fields f;
    f.year = n == 4 ? v : v / 10000;
    if (n == 8) {
      f.month = static_cast<int>(v / 100 % 100);
      f.day = static_cast<int>(v % 100);
    }
    return FromFields(f, text);
  }
  if (t.value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Refuse("Unix time out of range", text);
  }
  const auto v = static_cast<int64_t>(t.value);
  if (n <= 10) {
    if (v == 0) return Refuse("zero Unix time", text);
    return Instant{v, 0, 0};
  }
  const int64_t per_second = n <= 13 ? 1'000 : n <= 16 ? 1'000'000 : 1'000'000'000;
  return Instant{v / per_second, static_cast<int32_t>(v % per_second * (1'000'000'000 / per_second)),
                 0};
}

}  // namespace

Result<Instant> ParseAny(std::string_view text) {
  if (text.empty()) return InvalidArgumentError("empty date");
  Tokens tokens;
  if (!Tokenize(text, tokens)) return CouldNotParse(text);
  if (tokens.size == 1 && tokens.items[0].kind == Kind::kNum) return FromDigits(tokens.items[0], text);
  for (Layout layout : kLayouts) {
    Cursor c(tokens);
    Fields f;
    if (layout(c, f) && c.AtEnd()) return FromFields(f, text);
  }
  return CouldNotParse(text);
}

}  // namespace pm::dateparse
