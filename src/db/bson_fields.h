// Readers and writers of single BSON fields, shared by every record that
// travels as a document: text with its length (so a NUL byte inside stays),
// and integers as the service reads them back.
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm::db {

inline std::string_view KeyOf(const bson_iter_t* it) {
  return std::string_view(bson_iter_key(it), bson_iter_key_len(it));
}

inline void AppendText(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

// A string element into out; any other type leaves out alone.
inline void ReadText(const bson_iter_t* it, std::string& out) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return;
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  out.assign(s, len);
}

// int32, int64, or a double truncated toward zero when it fits in int64; any
// other type leaves out alone.
inline void ReadInteger(const bson_iter_t* it, int64_t& out) {
  if (BSON_ITER_HOLDS_INT32(it)) {
    out = bson_iter_int32(it);
  } else if (BSON_ITER_HOLDS_INT64(it)) {
    out = bson_iter_int64(it);
  } else if (BSON_ITER_HOLDS_DOUBLE(it)) {
    const double d = std::trunc(bson_iter_double(it));
    // -2^63 is exact as a double; 2^63 is the first value beyond int64.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) out = static_cast<int64_t>(d);
  }
}

}  // namespace pm::db
