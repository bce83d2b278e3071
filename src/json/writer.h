// JsonWriter: the one writer of every JSON text the service produces, answers
// and leaf texts alike. Its output is compact and exact: strings escaped by
// one fixed table, integers in plain decimal, doubles in their shortest
// round-trip form. Values it cannot write (a non-finite number, an instant out
// of range) mark the writer failed; the caller turns that into a server error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::json {

// Appends s as a JSON string literal, quotes included. Escapes the quote and
// the backslash; \n \r \t; other control bytes as \u00xx (lower-case hex);
// <, > and & as \u003c \u003e \u0026; U+2028 and U+2029; and writes \ufffd for
// each byte at which no valid UTF-8 sequence begins. Everything else, DEL and
// valid multi-byte characters (U+FFFD included), is copied as it stands.
void AppendString(std::string& out, std::string_view s);

// Appends v in the shortest form that reads back to the same double, laid out
// as JavaScript prints numbers: plain digits for 1e-6 <= |v| < 1e21 (3, not
// 3.0; 2^63 as 9223372036854776000), exponent form otherwise (1e-7, 1e+21).
// Returns false, appending nothing, for NaN and infinities.
bool AppendDouble(std::string& out, double v);

// s as a whole JSON text: a string literal.
inline std::string JsonString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendInt(std::string& out, int64_t v);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none begins
// there (a stray continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF, or a truncated sequence).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Replaces every byte at which no valid UTF-8 sequence begins by U+FFFD, as a
// lenient decoder reads it. Returns s unchanged when it is valid already.
std::string RepairUtf8(std::string_view s);

class JsonWriter {
 public:
  void BeginObject() { Separate(); out_.push_back('{'); comma_ = false; }
  void EndObject() { out_.push_back('}'); comma_ = true; }
  void BeginArray() { Separate(); out_.push_back('['); comma_ = false; }
  void EndArray() { out_.push_back(']'); comma_ = true; }

  // Writes an object key; the next call writes its value.
  void Key(std::string_view key) {
    Separate();
    AppendString(out_, key);
    out_.push_back(':');
    comma_ = false;
  }

  void String(std::string_view s) { Separate(); AppendString(out_, s); comma_ = true; }
  void Int(int64_t v) { Separate(); AppendInt(out_, v); comma_ = true; }
  void Bool(bool v) { Separate(); out_.append(v ? "true" : "false"); comma_ = true; }
  void Null() { Separate(); out_.append("null"); comma_ = true; }
  void Double(double v);

  // Marks the text as impossible to write; the first reason is kept.
  void Fail(std::string reason) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(reason);
    }
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate() {
    if (comma_) out_.push_back(',');
  }

  std::string out_;
  bool comma_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace pm::json
