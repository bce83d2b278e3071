// BodyBuilder: writes the BSON form of a body (records/body.h) as the JSON
// reader walks the text, by hand, into the buffer the Body then adopts.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/body.h"

namespace pm::records {

static_assert(std::endian::native == std::endian::little,
              "the body is written in BSON's byte order, which is the host's");

// The BSON element types of a bound body (bsonspec.org).
inline constexpr char kBsonDouble = 0x01;
inline constexpr char kBsonString = 0x02;
inline constexpr char kBsonDocument = 0x03;
inline constexpr char kBsonArray = 0x04;
inline constexpr char kBsonBool = 0x08;
inline constexpr char kBsonNull = 0x0A;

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

  bool emitting() const { return state_ == Body::State::kValue; }
  Body::State state() const { return state_; }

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
    if (!frames_.empty() && frames_.back().is_object) {
      Frame& f = frames_.back();
      const std::string_view prev(buf_.data() + f.prev_key, f.prev_key_len);
      if (f.members > 0 && !(prev < key)) f.needs_sort = true;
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
    char bytes[8];
    std::memcpy(bytes, &v, 8);  // BSON is little-endian, as the host is
    buf_.append(bytes, 8);
    CheckSize();
  }
  void Bool(bool v) {
    if (!emitting()) return;
    buf_.push_back(v ? 1 : 0);
    CheckSize();
  }
  void Null() { CheckSize(); }
  void String(std::string_view s) {
    if (!emitting()) return;
    const size_t at = buf_.size();
    buf_.append(4, '\0');
    PutInt32(buf_, at, static_cast<uint32_t>(s.size() + 1));
    buf_.append(s);
    buf_.push_back('\0');
    CheckSize();
  }
  void BeginDocument(bool is_object = true) {
    if (!emitting()) return;
    frames_.push_back(Frame{buf_.size(), is_object});
    buf_.append(4, '\0');
  }
  void EndDocument() {
    if (!emitting()) return;
    Frame f = frames_.back();
    frames_.pop_back();
    if (f.needs_sort) SortMembers(f.start);
    buf_.push_back('\0');
    PutInt32(buf_, f.start, static_cast<uint32_t>(buf_.size() - f.start));
    CheckSize();
  }

  Body Take() {
    if (emitting() && marked_keys_ > 0) Stop(Body::State::kKeyHoldsNul);
    Body body;
    body.state_ = state_;
    if (emitting()) body.document_ = std::move(buf_);
    return body;
  }

 private:
  static void PutInt32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
  }

  static uint32_t GetInt32(std::string_view in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + i]);
    return v;
  }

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
    frames_.clear();
  }

  // Size of the element at buf_[at], of the types a bound body holds.
  size_t ElementSize(size_t at) const {
    const char type = buf_[at];
    const size_t key_end = buf_.find('\0', at + 1) + 1;
    switch (type) {
      case kBsonDouble: return key_end + 8 - at;
      case kBsonString: return key_end + 4 + GetInt32(buf_, key_end) - at;
      case kBsonDocument:
      case kBsonArray: return key_end + GetInt32(buf_, key_end) - at;
      case kBsonBool: return key_end + 1 - at;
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
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::string sorted;
    sorted.reserve(buf_.size() - start - 4);
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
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
    if (type == kBsonDocument || type == kBsonArray) {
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

}  // namespace pm::records
