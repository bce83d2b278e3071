/*
 * Converts tree rows between borrowed, owning and fixed-size forms and writes the owning form as
 * JSON, with an absent field kept distinct from a zero-length one throughout.
 */
#include "records/tree_row.h"

#include <algorithm>
#include <string_view>

#include "codec/base64.h"

namespace pm::records {
namespace {

void WriteBytes(json::JsonWriter& w, std::string_view key, const std::optional<std::string>& b) {
  w.Key(key);
  if (b) {
    w.String(codec::Base64Encode(*b));
  } else {
    w.Null();
  }
}

}  // namespace

RowField::RowField(std::string_view bytes) {
  if (bytes.empty()) {
    kind_ = Kind::kEmpty;
  } else if (bytes.size() == kTreeHashSize) {
    kind_ = Kind::kHash;
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  } else {
    // A 31-byte value, say, lands here: present() is true, yet hash() is empty and SameHash() is
    // false.
    kind_ = Kind::kOther;
  }
}

RowField::RowField(const std::optional<std::string>& bytes) {
  // Without a value, kind_ keeps its default kAbsent; a present empty string becomes kEmpty.
  if (bytes) *this = RowField(std::string_view(*bytes));
}

namespace {

std::optional<std::string> Owned(const std::optional<std::string_view>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

}  // namespace

TreeJSON TreeRowView::ToTreeJSON() const {
  // Values go by position, in TreeJSON's declaration order; swapping two of the optional fields
  // would still compile.
  return TreeJSON{std::string(UserID), Owned(Node), Owned(Parent), Owned(Left), Owned(Right)};
}

void WriteJson(json::JsonWriter& w, const TreeJSON& row) {
  w.BeginObject();
  w.Key("user_id");
  w.String(row.UserID);
  WriteBytes(w, "node", row.Node);
  WriteBytes(w, "parent", row.Parent);
  WriteBytes(w, "left", row.Left);
  WriteBytes(w, "right", row.Right);
  w.EndObject();
}

}  // namespace pm::records
