/*
 * Turns the JSON text of a data point's body into BSON and writes stored BSON back as JSON. A
 * reader descends recursively through the text and hands elements to a builder, which appends them
 * to one buffer and fills in lengths as containers close. The result is a BSON document with a
 * single member, from which the body is later copied into a data point or written out. When the
 * builder stops, for size, the reader still checks the remaining syntax and watches for a later
 * duplicate key that replaces the oversized member; in that case the text is converted a second
 * time without the limit.
 */
#include "server/body.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/base64.h"
#include "server/data_point.h"

namespace pm::server {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends cp as UTF-8 in one to four bytes. U+20AC takes the third branch and becomes E2 82 AC.
// The string scan joins surrogate pairs and refuses lone halves, so neither half arrives here
// alone.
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

// BSON integers are little-endian, so the bytes are placed by shifting, whatever the host's order:
// 5 becomes 05 00 00 00. The four bytes must already be in the buffer.
void PutInt32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

uint32_t GetInt32(std::string_view in, size_t at) {
  uint32_t v = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
  // bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::unexpected<Error> Malformed(const char* what) {
  return MakeError(std::string("malformed JSON: ") + what);
}

Status ScanJsonString(std::string_view text, size_t& pos, std::string* out);

}  // namespace

// Writes the BSON of a body as the reader walks the JSON text: elements are
// appended in arrival order, and an object whose keys did not arrive in
// ascending order, each once, is put in order when it closes.
class BodyBuilder {
 public:
  // expected: about how large the body will be; memory that is reserved
  // but not written costs nothing resident.
  BodyBuilder(size_t limit, size_t expected) : limit_(limit) {
    buf_.reserve(std::min(limit, expected) + 1);
  }

  // Once this is false the appending calls do nothing, so the reader can go on calling them while
  // it checks the rest of the text.
  bool emitting() const { return state_ == Body::State::kValue; }
  Body::State state() const { return state_; }

  // Opens the outer document that holds the body as its one member. EndDocument must close it
  // before Take.
  void BeginRoot() { BeginDocument(); }

  // One element's type and key; its value follows.
  void Element(char type, std::string_view key) {
    if (!emitting()) return;
    std::string marked;
    if (key.find('\0') != std::string_view::npos) {
      // A BSON key cannot hold a NUL byte, yet a later duplicate may still
      // drop the member. Until then the NUL is written as 0xFF, a byte no
      // key holds (keys are valid UTF-8), so that keys compare as before.
      marked.assign(key);
      std::replace(marked.begin(), marked.end(), '\0', kMarkedNul);
      key = marked;
      ++marked_keys_;
    }
    // Array elements are exempt from the order check. Their keys are indexes, and "10" sorts
    // before "9" as text, so sorting would reorder an array of more than ten elements.
    if (!frames_.empty() && frames_.back().is_object) {
      Frame& f = frames_.back();
      const std::string_view prev(buf_.data() + f.prev_key, f.prev_key_len);
      // An equal key counts as out of order too, which sends duplicates to SortMembers.
      if (f.members > 0 && !(prev < key)) f.needs_sort = true;
      // Kept as an offset because appending may move the buffer. The 1 skips the type byte.
      // Sorting a nested object leaves it valid, since that object lies after this key.
      f.prev_key = buf_.size() + 1;
      f.prev_key_len = key.size();
      ++f.members;
    }
    buf_.push_back(type);
    buf_.append(key);
    buf_.push_back('\0');
  }
  void Double(double v) {
    if (!emitting()) return;
    const double little_endian = BSON_DOUBLE_TO_LE(v);
    char bytes[8];
    std::memcpy(bytes, &little_endian, 8);
    buf_.append(bytes, 8);
    CheckSize();
  }
  void Bool(bool v) {
    if (!emitting()) return;
    buf_.push_back(v ? 1 : 0);
    CheckSize();
  }
  // A BSON null has no payload; its type and key, already written, still count toward the limit.
  void Null() { CheckSize(); }
  void String(std::string_view s) {
    if (!emitting()) return;
    const size_t at = buf_.size();
    buf_.append(4, '\0');
    // The length counts the closing NUL but not itself: "abc" gets 4 and takes 8 bytes. As the
    // length is explicit, a NUL inside a value, unlike one inside a key, is allowed.
    PutInt32(buf_, at, static_cast<uint32_t>(s.size() + 1));
    buf_.append(s);
    buf_.push_back('\0');
    CheckSize();
  }
  void BeginDocument(bool is_object = true) {
    if (!emitting()) return;
    frames_.push_back(Frame{buf_.size(), is_object});
    // Room for the length, which is unknown until EndDocument.
    buf_.append(4, '\0');
  }
  void EndDocument() {
    if (!emitting()) return;
    Frame f = frames_.back();
    frames_.pop_back();
    // Sorting comes before the terminator is added, because SortMembers takes the end of the
    // buffer as the end of the last member. It also comes before the length is written, since
    // dropped duplicates shorten the object.
    if (f.needs_sort) SortMembers(f.start);
    buf_.push_back('\0');
    // The length covers its own four bytes and the terminator, so an empty document has length 5.
    // The whole document for a body of true has 12: 4 for the length, 1 for the type, 5 for "body"
    // with its NUL, 1 for the value and 1 for the terminator.
    PutInt32(buf_, f.start, static_cast<uint32_t>(buf_.size() - f.start));
    CheckSize();
  }

  Body Take() {
    // Judged at the very end, when later duplicates have had their chance to drop a marked key. A
    // body already stopped for size keeps that reason.
    if (emitting() && marked_keys_ > 0) Stop(Body::State::kKeyHoldsNul);
    Body body;
    body.state_ = state_;
    if (emitting()) body.bson_ = std::move(buf_);
    return body;
  }

 private:
  struct Frame {
    size_t start;  // of the length prefix
    bool is_object;
    bool needs_sort = false;
    size_t members = 0;
    size_t prev_key = 0;  // offset of the previous member's key in buf_
    size_t prev_key_len = 0;
  };

  void CheckSize() {
    if (emitting() && buf_.size() > limit_) Stop(Body::State::kTooLarge);
  }
  void Stop(Body::State why) {
    state_ = why;
    std::string().swap(buf_);  // give the memory back at once
    // The frames hold offsets into the buffer just released, so they go with it.
    frames_.clear();
  }

  // Size of the element at buf_[at], of the types a bound body holds.
  size_t ElementSize(size_t at) const {
    const char type = buf_[at];
    const size_t key_end = buf_.find('\0', at + 1) + 1;
    switch (type) {
      case BSON_TYPE_DOUBLE: return key_end + 8 - at;
      // The stored length leaves out its own 4 bytes, unlike that of a document or array, so they
      // are added here.
      case BSON_TYPE_UTF8: return key_end + 4 + GetInt32(buf_, key_end) - at;
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: return key_end + GetInt32(buf_, key_end) - at;
      case BSON_TYPE_BOOL: return key_end + 1 - at;
      default: return key_end - at;  // null
    }
  }

  // Orders the members of the object whose length prefix is at start (its
  // last member ends the buffer) by key, keeping the last of equal keys.
  void SortMembers(size_t start) {
    struct Member {
      std::string_view key;
      size_t at;
      size_t size;
    };
    std::vector<Member> members;
    for (size_t at = start + 4; at < buf_.size();) {
      const size_t size = ElementSize(at);
      members.push_back({std::string_view(buf_.data() + at + 1), at, size});
      at += size;
    }
    // Stability keeps equal keys in order of arrival, so the last of a run is the latest.
    // {"b":1,"a":2,"b":3} becomes a:2, b:3.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    // Built in a second string because the member keys are views into buf_, which must not change
    // until the loop is done.
    std::string sorted;
    sorted.reserve(buf_.size() - start - 4);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
        // A dropped member takes its marked keys with it, those nested inside it too, so they no
        // longer make the body unstorable.
        if (marked_keys_ > 0) marked_keys_ -= MarkedKeys(members[i].at, members[i].size);
        continue;
      }
      sorted.append(buf_, members[i].at, members[i].size);
    }
    buf_.resize(start + 4);
    buf_.append(sorted);
  }

  // The keys holding a marked NUL in the element at buf_[at] and below it.
  size_t MarkedKeys(size_t at, size_t size) const {
    const size_t key_end = buf_.find('\0', at + 1) + 1;
    size_t n = buf_.find(kMarkedNul, at + 1) < key_end ? 1 : 0;
    const char type = buf_[at];
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      // Children lie between the 4-byte length and the terminator, which is the element's last
      // byte.
      for (size_t child = key_end + 4; child < at + size - 1;) {
        const size_t child_size = ElementSize(child);
        n += MarkedKeys(child, child_size);
        child += child_size;
      }
    }
    return n;
  }

  static constexpr char kMarkedNul = '\xFF';

  size_t limit_;
  size_t marked_keys_ = 0;  // keys with a NUL byte not dropped so far
  std::string buf_;
  std::vector<Frame> frames_;
  Body::State state_ = Body::State::kValue;
};

namespace {

// A recursive reader of one JSON value; depth is bounded by the cut, so the
// recursion is too. With a builder it converts, without one it only checks.
class Reader {
 public:
  Reader(std::string_view text, size_t pos, BodyBuilder* out) : text_(text), pos_(pos), out_(out) {}

  size_t pos() const { return pos_; }

  // True when a later member replaced the member through which the body
  // crossed the size limit: the limit then said nothing about the result.
  bool overflow_replaced() const { return overflow_replaced_; }

  // Reads one value at pos_, after any space, and leaves pos_ just past it. Value wraps this to
  // record where the builder stopped.
  Status ValueOnly(std::string_view key) {
    pos_ = SkipJsonSpace(text_, pos_);
    if (pos_ >= text_.size()) return Malformed("unexpected end of input");
    const char c = text_[pos_];
    if (c == '{') return Object(key);
    if (c == '[') return Array(key);
    if (c == '"') {
      // With nothing to emit, the string is checked without being decoded or copied.
      if (!out_ || !out_->emitting()) return ScanJsonString(text_, pos_, nullptr);
      Result<std::string> s = ReadJsonString(text_, pos_);
      if (!s) return std::unexpected(s.error());
      out_->Element(BSON_TYPE_UTF8, key);
      out_->String(*s);
      return {};
    }
    if (c == '-' || IsDigit(c)) return Number(key);
    if (Literal("true")) return Emit(key, BSON_TYPE_BOOL, [&] { out_->Bool(true); });
    if (Literal("false")) return Emit(key, BSON_TYPE_BOOL, [&] { out_->Bool(false); });
    if (Literal("null")) return Emit(key, BSON_TYPE_NULL, [&] { out_->Null(); });
    return Malformed("unexpected character");
  }

  Status Value(std::string_view key) {
    Status s = ValueOnly(key);
    // The innermost value that made the builder stop gets here first, while path_ still names the
    // members around it. The flag keeps the outer calls from recording their shorter paths over
    // it.
    if (out_ && !out_->emitting() && !noted_) {
      noted_ = true;
      if (out_->state() == Body::State::kTooLarge) {
        for (const std::string* level : path_) {
          // The keys are copied, since the strings behind path_ end with the members being read.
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
      // The type and key must be in the buffer before the callback writes the value.
      out_->Element(type, key);
      write();
    }
    return {};
  }

  bool Literal(std::string_view word) {
    // Matches the word alone. For "truex" the x is left for the caller, which inside a container
    // refuses it as a missing comma or bracket.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status Number(std::string_view key) {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    const size_t first = pos_;
    const size_t whole = digits();
    // Refuses a bare "-" and leading zeros such as "01", while "0" and "0.5" pass.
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
      // from_chars reports too large and too small alike, so strtod tells them apart: 1e400 gives
      // infinity and is refused, -1e-400 gives -0. It needs a terminated string, hence the copy.
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) return Malformed("number out of range");
    } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
      return Malformed("invalid number");
    }
    // Integers are stored as doubles too, so beyond 2^53 they may be rounded: 9007199254740993
    // becomes 9007199254740992.
    return Emit(key, BSON_TYPE_DOUBLE, [&] { out_->Double(v); });
  }

  Status Array(std::string_view key) {
    ++pos_;
    if (out_) {
      out_->Element(BSON_TYPE_ARRAY, key);
      out_->BeginDocument(false);
    }
    // The null entry holds this level's place. No key can match it, so an array element does not
    // count as replaced.
    path_.push_back(nullptr);
    pos_ = SkipJsonSpace(text_, pos_);
    // The empty array is settled before the loop, so a "]" after a comma, as in "[1,]", meets the
    // value reader and is refused.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
    } else {
      char index[16];
      for (uint32_t i = 0;; ++i) {
        // Array members are keyed by position in BSON: "0", "1" and so on.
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
    CloseLevel(path_.size() - 1);
    if (out_) out_->EndDocument();
    return {};
  }

  Status Object(std::string_view key) {
    ++pos_;
    if (out_) {
      out_->Element(BSON_TYPE_DOCUMENT, key);
      out_->BeginDocument();
    }
    // Adds the level now, so that its index stays fixed while nested values push and pop their
    // own.
    path_.push_back(nullptr);
    const size_t level = path_.size() - 1;
    pos_ = SkipJsonSpace(text_, pos_);
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        pos_ = SkipJsonSpace(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_] != '"') return Malformed("expected a key");
        // Keys matter only for a conversion (also one past the limit).
        Result<std::string> name;
        if (out_) {
          // Keys are still decoded after the builder has stopped, because they must be compared
          // with the recorded path.
          name = ReadJsonString(text_, pos_);
        } else if (Status s = ScanJsonString(text_, pos_, nullptr); !s) {
          return s;
        }
        if (!name) return std::unexpected(name.error());
        pos_ = SkipJsonSpace(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_] != ':') return Malformed("expected ':'");
        ++pos_;
        // The same key again at a recorded level replaces the member in which the limit was
        // crossed. After {"a":<too large>} goes on with "a":1, level 0 matches and a second
        // conversion is due.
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
    // Forgets the recorded keys from this level down, so an equal key in a sibling object is not
    // taken for a replacement.
    if (overflow_path_.size() > level) overflow_path_.resize(level);
    path_.pop_back();
  }

  std::string_view text_;
  size_t pos_;
  BodyBuilder* out_;
  // The key of the member being read at each level (none for an array), and
  // the same at the moment the body crossed the size limit.
  std::vector<const std::string*> path_;
  std::vector<std::optional<std::string>> overflow_path_;
  bool noted_ = false;
  bool overflow_replaced_ = false;
};

// Writing a stored value as JSON.
void WriteValue(json::JsonWriter& w, const bson_iter_t* it);

void WriteDocument(json::JsonWriter& w, const bson_iter_t* it) {
  bson_iter_t child;
  w.BeginObject();
  if (!bson_iter_recurse(it, &child)) {
    // An object that cannot be entered is written as {}, which keeps the output balanced.
    w.EndObject();
    return;
  }
  // Bound bodies and most stored ones are in order already.
  bson_iter_t scan = child;
  std::string_view prev;
  bool ordered = true;
  bool first = true;
  while (bson_iter_next(&scan)) {
    const std::string_view key(bson_iter_key(&scan), bson_iter_key_len(&scan));
    // Equal keys also count as unordered, so the direct path below writes no duplicates.
    if (!first && !(prev < key)) {
      ordered = false;
      break;
    }
    prev = key;
    first = false;
  }
  if (ordered) {
    while (bson_iter_next(&child)) {
      w.Key(std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
      WriteValue(w, &child);
    }
    w.EndObject();
    return;
  }
  // Members are kept as offsets (an iterator is large and over-aligned) and
  // visited again in key order.
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  // The offsets kept below count from the start of this nested document, so the iterators must be
  // reopened on its data and not on the outer one's.
  bson_iter_document(it, &length, &data);
  struct Member {
    std::string_view key;
    uint32_t offset;
  };
  std::vector<Member> members;
  while (bson_iter_next(&child)) {
    members.push_back({std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)),
                       bson_iter_offset(&child)});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  for (size_t i = 0; i < members.size(); ++i) {
    // Of equal keys the last stored one is written, the same choice SortMembers makes for a new
    // body.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    bson_iter_t at;
    // This leaves the iterator on the member itself, so no bson_iter_next follows.
    if (!bson_iter_init_from_data_at_offset(&at, data, length, members[i].offset,
                                            static_cast<uint32_t>(members[i].key.size()))) {
      continue;
    }
    w.Key(members[i].key);
    WriteValue(w, &at);
  }
  w.EndObject();
}

// Writes one JSON value for whatever type is stored, so a key written by the caller is not left
// without one. Stored documents may hold types that a body read from JSON does not, such as dates
// and binary data.
void WriteValue(json::JsonWriter& w, const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      w.Double(bson_iter_double(it));
      break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      w.String(std::string_view(s, len));
      break;
    }
    case BSON_TYPE_DOCUMENT:
      WriteDocument(w, it);
      break;
    case BSON_TYPE_ARRAY: {
      w.BeginArray();
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) WriteValue(w, &child);
      }
      w.EndArray();
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      // The subtype is read because the call provides it, but it does not appear in the JSON.
      w.String(codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), len)));
      break;
    }
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, id.bytes.size());
      w.String(id.Hex());
      break;
    }
    case BSON_TYPE_BOOL:
      w.Bool(bson_iter_bool(it));
      break;
    case BSON_TYPE_DATE_TIME:
      // Shown in the host's zone. A year outside 0..9999 there writes null and marks the writer
      // failed.
      WriteInstant(w, LocalInstant(bson_iter_date_time(it)));
      break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      w.BeginObject();
      w.Key("options");
      w.String(options ? options : "");
      w.Key("pattern");
      w.String(pattern ? pattern : "");
      w.EndObject();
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
        // The scope document is left out; just the code text is written.
        code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      }
      w.String(std::string_view(code ? code : "", code ? len : 0));
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* s = bson_iter_symbol(it, &len);
      w.String(std::string_view(s ? s : "", s ? len : 0));
      break;
    }
    case BSON_TYPE_INT32:
      w.Int(bson_iter_int32(it));
      break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0;
      uint32_t i = 0;
      bson_iter_timestamp(it, &t, &i);
      w.BeginObject();
      w.Key("i");
      w.Int(i);
      w.Key("t");
      w.Int(t);
      w.EndObject();
      break;
    }
    case BSON_TYPE_INT64:
      w.Int(bson_iter_int64(it));
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      // Written as a string, which keeps digits that a JSON number read as a double could lose.
      w.String(text);
      break;
    }
    default:  // null, undefined, MinKey, MaxKey, DBPointer
      w.Null();
      break;
  }
}

}  // namespace

// Wraps a stored element in a document of its own, the same shape the builder makes, so both kinds
// of body are read back alike. A stored null stays an empty bson_, which the other methods take as
// null.
Body Body::FromElement(const bson_iter_t* element) {
  Body body;
  if (BSON_ITER_HOLDS_NULL(element)) return body;
  bson_t doc;
  bson_init(&doc);
  if (bson_append_iter(&doc, "body", 4, element)) {
    // Copied before bson_destroy, which releases the bytes that bson_get_data points to.
    body.bson_.assign(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  }
  bson_destroy(&doc);
  return body;
}

// Adds the body to doc under key, whatever name it has inside its own wrapper. The two stopped
// states hold no bytes and are reported before bson_ is looked at, as an empty bson_ would
// otherwise pass for null.
Status Body::AppendTo(bson_t* doc, std::string_view key) const {
  const int len = static_cast<int>(key.size());
  switch (state_) {
    case State::kKeyHoldsNul:
      return MakeError("data point cannot be stored as BSON: a body key holds a NUL byte");
    case State::kTooLarge:
      return MakeError("data point cannot be stored: its document would exceed " +
                       std::to_string(kMaxDocumentBytes) + " bytes");
    case State::kValue:
      break;
  }
  bool appended = false;
  if (bson_.empty()) {
    appended = bson_append_null(doc, key.data(), len);
  } else {
    bson_iter_t it;
    // A fresh iterator stands before the first element, so one step is needed to reach the body.
    appended = bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(bson_.data()),
                                        bson_.size()) &&
               bson_iter_next(&it) && bson_append_iter(doc, key.data(), len, &it);
  }
  if (!appended) return MakeError("data point cannot be stored as BSON: the document is too large");
  return {};
}

void Body::WriteJson(json::JsonWriter& w) const {
  if (state_ != State::kValue) {
    // The null gives the caller's key a value before the writer is marked failed.
    w.Null();
    w.Fail("body cannot be written: it cannot be stored either");
    return;
  }
  bson_iter_t it;
  // Two forms mean null: an empty bson_ ends here, while a null read from JSON is a stored null
  // element and goes through WriteValue.
  if (bson_.empty() ||
      !bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(bson_.data()),
                                bson_.size()) ||
      !bson_iter_next(&it)) {
    w.Null();
    return;
  }
  WriteValue(w, &it);
}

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
  size_t i = pos + 1;  // past the opening quote
  // Start of the plain run not yet copied. Runs are appended whole at an escape or at the end, not
  // byte by byte.
  size_t copied = i;
  for (;;) {
    if (i >= text.size()) return Malformed("unexpected end of input");
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') break;
    // The unsigned value matters here: as signed chars, the bytes of multi-byte UTF-8 would be
    // negative and be refused as control characters.
    if (c < 0x20) return Malformed("unescaped control character in a string");
    if (c != '\\') {
      ++i;
      continue;
    }
    if (out) out->append(text, copied, i - copied);
    if (i + 1 >= text.size()) return Malformed("unexpected end of input");
    const char e = text[i + 1];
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
          if (second < 0xDC00 || second > 0xDFFF) return Malformed("invalid escape in a string");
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
  pos = i + 1;
  return {};
}

}  // namespace

Result<std::string> ReadJsonString(std::string_view text, size_t& pos) {
  std::string out;
  if (Status s = ScanJsonString(text, pos, &out); !s) return std::unexpected(s.error());
  return out;
}

// Checks the syntax of one value and moves pos past it, building nothing. On failure pos is
// unchanged.
Status SkipJsonValue(std::string_view text, size_t& pos) {
  Reader reader(text, pos, nullptr);
  if (Status s = reader.Value(""); !s) return s;
  pos = reader.pos();
  return {};
}

Result<Body> ReadJsonBody(std::string_view text, size_t& pos) {
  // The second pass has no limit, so its builder cannot stop for size and no replacement can be
  // noted; the loop therefore returns by then at the latest.
  for (size_t limit : {kMaxDocumentBytes, std::string::npos}) {
    // A body of strings is about as large as its text.
    BodyBuilder builder(limit, text.size() - pos + 16);
    builder.BeginRoot();
    // The reader works on its own copy of the position, so both passes start at the same place and
    // pos moves on success alone.
    Reader reader(text, pos, &builder);
    if (Status s = reader.Value("body"); !s) return std::unexpected(s.error());
    // The limit holds unless a later duplicate key dropped what crossed it;
    // then the body is converted again, whole.
    if (reader.overflow_replaced()) continue;
    // Closes the document that BeginRoot opened, which fills in its length; Take must come after
    // it.
    builder.EndDocument();
    pos = reader.pos();
    return builder.Take();
  }
  return MakeError("unreachable");
}

}  // namespace pm::server
