// Shared checks of the fuzz targets. A failed check aborts, so that libFuzzer
// keeps the input as a crash.
#pragma once

#include <simdjson.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pm::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view text = {}) {
  if (!ok) Fail(what, text);
}

inline bool ValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// RFC 8259 grammar, with no limit on the size of numbers (simdjson refuses
// integers beyond 64 bits, which are valid JSON and which the writer gives
// for integral doubles up to 1e21).
class JsonGrammar {
 public:
  static bool Valid(std::string_view s) {
    JsonGrammar g{s};
    g.Ws();
    if (!g.Value(0)) return false;
    g.Ws();
    return g.i_ == s.size();
  }

 private:
  explicit JsonGrammar(std::string_view s) : s_(s) {}
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Value(int depth) {
    if (depth > 1000 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String();
      case 't': return Lit("true");
      case 'f': return Lit("false");
      case 'n': return Lit("null");
      default: return Number();
    }
  }
  bool Object(int depth) {
    ++i_;
    Ws();
    if (At('}')) return ++i_, true;
    for (;;) {
      Ws();
      if (!At('"') || !String()) return false;
      Ws();
      if (!At(':')) return false;
      ++i_;
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (At('}')) return ++i_, true;
      if (!At(',')) return false;
      ++i_;
    }
  }
  bool Array(int depth) {
    ++i_;
    Ws();
    if (At(']')) return ++i_, true;
    for (;;) {
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (At(']')) return ++i_, true;
      if (!At(',')) return false;
      ++i_;
    }
  }
  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) return false;
          }
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }
  bool Number() {
    if (At('-')) ++i_;
    if (At('0')) {
      ++i_;
    } else if (Digit()) {
      while (Digit()) ++i_;
    } else {
      return false;
    }
    if (At('.')) {
      ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    if (At('e') || At('E')) {
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Aborts unless s is one valid JSON text in valid UTF-8.
inline void MustBeJson(std::string_view s) {
  Check(ValidUtf8(s), "output is not valid UTF-8", s);
  Check(JsonGrammar::Valid(s), "output is not valid JSON", s);
}

// Parses s as one whole JSON text; aborts when it is not valid JSON or not
// valid UTF-8. Only for texts without integers beyond 64 bits.
inline simdjson::dom::element MustParseJson(simdjson::dom::parser& parser, std::string_view s) {
  Check(ValidUtf8(s), "output is not valid UTF-8", s);
  simdjson::dom::element doc;
  const auto error = parser.parse(s.data(), s.size(), true).get(doc);
  if (error != simdjson::SUCCESS) Fail(simdjson::error_message(error), s);
  return doc;
}

}  // namespace pm::fuzz
