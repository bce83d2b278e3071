// Reading JSON text into a body, or only checking it: the grammar of RFC 8259,
// as strictly as the parser reads it.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "records/body.h"
#include "records/body_builder.h"

namespace pm::records {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which ends up as an invalid escape error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as one to four UTF-8 bytes: U+20AC becomes E2 82 AC. cp must not be a surrogate half;
// ScanJsonString joins pairs and refuses lone halves before it calls this.
void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


// Callers pass fixed phrases, so an error never quotes the text being read.
std::unexpected<Error> Malformed(const char* what) {
  return InvalidArgumentError(std::string("malformed JSON: ") + what);
}

Status ScanJsonString(std::string_view text, size_t& pos, std::string* out);

// A recursive reader of one JSON value; depth is bounded by the cut, so the
// recursion is too. With a builder it converts, without one it only checks.
class Reader {
 public:
  Reader(std::string_view text, size_t pos, BodyBuilder* out) : text_(text), pos_(pos), out_(out) {}

  size_t pos() const { return pos_; }

  // True when a later member replaced the member through which the body
  // crossed the size limit: the limit then said nothing about the result.
  bool overflow_replaced() const { return overflow_replaced_; }

  // Picks the reader by the first byte after blanks. key is the name the value gets in the
  // builder: a member's key, or an element's index in an array.
  Status ValueOnly(std::string_view key) {
    pos_ = SkipJsonSpace(text_, pos_);
    if (pos_ >= text_.size()) return Malformed("unexpected end of input");
    const char c = text_[pos_];
    if (c == '{') return Object(key);
    if (c == '[') return Array(key);
    if (c == '"') {
      // Once the builder has stopped, strings are still checked but no longer decoded.
      if (!out_ || !out_->emitting()) return ScanJsonString(text_, pos_, nullptr);
      Result<std::string> s = ReadJsonString(text_, pos_);
      if (!s) return std::unexpected(s.error());
      out_->Element(kBsonString, key);
      out_->String(*s);
      return {};
    }
    if (c == '-' || IsDigit(c)) return Number(key);
    // Matches only the word itself; what follows stays at pos_, where an enclosing array or object
    // accepts, after blanks, just a comma or its closing bracket.
    if (Literal("true")) return Emit(key, kBsonBool, [&] { out_->Bool(true); });
    if (Literal("false")) return Emit(key, kBsonBool, [&] { out_->Bool(false); });
    if (Literal("null")) return Emit(key, kBsonNull, [&] { out_->Null(); });
    return Malformed("unexpected character");
  }

  // Reads a value, then looks whether the builder stopped during it. The innermost value returns
  // first, so the path noted is that of the member that crossed the limit, and noted_ keeps the
  // enclosing calls from replacing it.
  Status Value(std::string_view key) {
    Status s = ValueOnly(key);
    if (out_ && !out_->emitting() && !noted_) {
      noted_ = true;
      if (out_->state() == Body::State::kTooLarge) {
        // Copied, since the strings path_ points to die with their members. Crossing at b in {"a":
        // [{"b": ...}]} notes a, none, b.
        for (const std::string* level : path_) {
          overflow_path_.push_back(level ? std::optional<std::string>(*level) : std::nullopt);
        }
      }
    }
    return s;
  }

 private:
  template <typename Write>
  Status Emit(std::string_view key, char type, Write write) {
    if (out_) {
      out_->Element(type, key);
      write();
    }
    return {};
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status Number(std::string_view key) {
    // The grammar is walked by hand because from_chars alone takes forms that JSON forbids, such
    // as 01, or 1. with no digit after the point.
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    const size_t first = pos_;
    const size_t whole = digits();
    if (whole == 0 || (whole > 1 && text_[first] == '0')) return Malformed("invalid number");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Malformed("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Malformed("invalid number");
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the doubles is refused; below them reads as (signed) zero.
      const std::string copy(token);
      // from_chars reports both ends of the range with the same error and leaves v alone; strtod
      // tells them apart, 1e999 giving infinity and 1e-999 zero. It needs a terminated string,
      // hence the copy.
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) return Malformed("number out of range");
    } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      return Malformed("invalid number");
    }
    return Emit(key, kBsonDouble, [&] { out_->Double(v); });
  }

  Status Array(std::string_view key) {
    ++pos_;
    if (out_) {
      out_->Element(kBsonArray, key);
      // false turns off the key order check: as bytes "10" sorts before "9", so an array of eleven
      // elements would otherwise be reordered when it closes.
      out_->BeginDocument(false);
    }
    path_.push_back(nullptr);
    pos_ = SkipJsonSpace(text_, pos_);
    // Only here may the bracket come without a value before it; after a comma Value must find one,
    // so [1,] is refused.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
    } else {
      char index[16];
      for (uint32_t i = 0;; ++i) {
        const auto r = std::to_chars(index, index + sizeof index, i);
        if (Status s = Value(std::string_view(index, r.ptr)); !s) return s;
        pos_ = SkipJsonSpace(text_, pos_);
        if (pos_ >= text_.size()) return Malformed("unexpected end of input");
        if (text_[pos_] == ']') {
          ++pos_;
          break;
        }
        if (text_[pos_] != ',') return Malformed("expected ',' or ']'");
        ++pos_;
      }
    }
    // The level is gone before Value looks at the builder, so when the closing byte crosses the
    // limit, the noted path ends at the array itself and not inside it.
    CloseLevel(path_.size() - 1);
    if (out_) out_->EndDocument();
    return {};
  }

  Status Object(std::string_view key) {
    ++pos_;
    if (out_) {
      out_->Element(kBsonDocument, key);
      out_->BeginDocument();
    }
    path_.push_back(nullptr);
    // Index of this object's entry, the same in path_ and overflow_path_.
    const size_t level = path_.size() - 1;
    pos_ = SkipJsonSpace(text_, pos_);
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        pos_ = SkipJsonSpace(text_, pos_);
        // Also reached after a comma, so a trailing comma as in {"a":1,} is refused.
        if (pos_ >= text_.size() || text_[pos_] != '"') return Malformed("expected a key");
        // Keys matter only for a conversion (also one past the limit).
        Result<std::string> name;
        if (out_) {
          name = ReadJsonString(text_, pos_);
        } else if (Status s = ScanJsonString(text_, pos_, nullptr); !s) {
          return s;
        }
        if (!name) return std::unexpected(name.error());
        pos_ = SkipJsonSpace(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_] != ':') return Malformed("expected ':'");
        ++pos_;
        // Closed levels are cut from the noted path, so a match here is a repeated key in the same
        // object. In {"a": huge, "b": 1, "a": 2} the limit is crossed at the first a, and the
        // second a, which wins, sets the flag.
        if (level < overflow_path_.size() && overflow_path_[level] == *name) {
          overflow_replaced_ = true;
        }
        path_[level] = &*name;  // lives while its value is read
        if (Status s = Value(*name); !s) return s;
        pos_ = SkipJsonSpace(text_, pos_);
        if (pos_ >= text_.size()) return Malformed("unexpected end of input");
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (text_[pos_] != ',') return Malformed("expected ',' or '}'");
        ++pos_;
      }
    }
    CloseLevel(level);
    if (out_) out_->EndDocument();
    return {};
  }

  // A later container at this level is another container.
  void CloseLevel(size_t level) {
    // Cuts the noted path back to the levels still open. After crossing at a in {"x": {"a": ...}},
    // closing the inner object leaves just x: a later a elsewhere no longer matches, a second x
    // still does.
    if (overflow_path_.size() > level) overflow_path_.resize(level);
    path_.pop_back();
  }

  std::string_view text_;
  size_t pos_;
  // Not owned; null when the text is only checked.
  BodyBuilder* out_;
  // The key of the member being read at each level (none for an array), and
  // the same at the moment the body crossed the size limit.
  std::vector<const std::string*> path_;
  // Empty until the limit is crossed, so no key matches before that.
  std::vector<std::optional<std::string>> overflow_path_;
  bool noted_ = false;
  bool overflow_replaced_ = false;
};

}  // namespace

size_t SkipJsonSpace(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

namespace {

// Reads the string literal at text[pos] into *out, or only checks it when out
// is null, and moves pos past it.
Status ScanJsonString(std::string_view text, size_t& pos, std::string* out) {
  // The caller must have seen the opening quote at text[pos].
  size_t i = pos + 1;  // past the opening quote
  // Start of the bytes not yet appended: plain text goes out in whole runs, at the next escape and
  // at the closing quote.
  size_t copied = i;
  for (;;) {
    if (i >= text.size()) return Malformed("unexpected end of input");
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and fail the
    // control character test below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') break;
    if (c < 0x20) return Malformed("unescaped control character in a string");
    if (c != '\\') {
      ++i;
      continue;
    }
    if (out) out->append(text, copied, i - copied);
    if (i + 1 >= text.size()) return Malformed("unexpected end of input");
    const char e = text[i + 1];
    // Steps over the escaped character too, so an escaped quote does not end the string.
    i += 2;
    switch (e) {
      case '"': if (out) out->push_back('"'); break;
      case '\\': if (out) out->push_back('\\'); break;
      case '/': if (out) out->push_back('/'); break;
      case 'b': if (out) out->push_back('\b'); break;
      case 'f': if (out) out->push_back('\f'); break;
      case 'n': if (out) out->push_back('\n'); break;
      case 'r': if (out) out->push_back('\r'); break;
      case 't': if (out) out->push_back('\t'); break;
      case 'u': {
        // The value of four hex digits, or -1 when the text ends too early or holds another byte
        // there.
        const auto unit = [&](size_t at) -> int {
          if (at + 4 > text.size()) return -1;
          int v = 0;
          for (size_t k = at; k < at + 4; ++k) {
            const int d = HexDigit(text[k]);
            if (d < 0) return -1;
            v = v << 4 | d;
          }
          return v;
        };
        const int first = unit(i);
        if (first < 0) return Malformed("invalid escape in a string");
        i += 4;
        uint32_t cp = static_cast<uint32_t>(first);
        // The cut leaves high surrogates only where a low one follows.
        if (first >= 0xD800 && first <= 0xDBFF) {
          const int second = i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u'
                                 ? unit(i + 2)
                                 : -1;
          // The -1 of a missing or unreadable second half falls below the range and is refused
          // here too.
          if (second < 0xDC00 || second > 0xDFFF) return Malformed("invalid escape in a string");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
          i += 6;
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
          return Malformed("invalid escape in a string");
        }
        if (out) AppendCodePoint(*out, cp);
        break;
      }
      default:
        return Malformed("invalid escape in a string");
    }
    copied = i;
  }
  if (out) out->append(text, copied, i - copied);
  // pos moves only on success; after an error it still stands at the opening quote.
  pos = i + 1;
  return {};
}

}  // namespace

Result<std::string> ReadJsonString(std::string_view text, size_t& pos) {
  std::string out;
  if (Status s = ScanJsonString(text, pos, &out); !s) return std::unexpected(s.error());
  return out;
}

// Without a builder the reader keeps nothing. pos stays put on an error, and text after the value
// is left to the caller.
Status SkipJsonValue(std::string_view text, size_t& pos) {
  Reader reader(text, pos, nullptr);
  if (Status s = reader.Value(""); !s) return s;
  pos = reader.pos();
  return {};
}

Result<Body> ReadJsonBody(std::string_view text, size_t& pos) {
  // The first pass stops keeping the body at the limit. The second runs only when a repeated key
  // dropped what crossed it, and has a limit no buffer can exceed, so it cannot ask for a third.
  for (size_t limit : {kMaxDocumentBytes, std::string::npos}) {
    // A body of strings is about as large as its text.
    BodyBuilder builder(limit, text.size() - pos + 16);
    // Opens the wrapping document that the value joins under the key "body"; the EndDocument below
    // closes it.
    builder.BeginRoot();
    Reader reader(text, pos, &builder);
    if (Status s = reader.Value("body"); !s) return std::unexpected(s.error());
    // The limit holds unless a later duplicate key dropped what crossed it;
    // then the body is converted again, whole.
    if (reader.overflow_replaced()) continue;
    // On a stopped builder this does nothing, and Take then gives a body with the reason but no
    // document.
    builder.EndDocument();
    pos = reader.pos();
    return builder.Take();
  }
  return InternalError("unreachable");
}

}  // namespace pm::records
