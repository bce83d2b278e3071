// TreeJSON: one node of a stored tree, one document of the collection "trees".
// The rows of a tree are its leaf rows in leaf order, then its interior rows
// level by level from the leaves up, left to right, the root row last. The
// document form is in db/tree_row_document.h.
//
// JSON form (the tree view): all five keys in order, byte strings as standard
// Base64; a byte field that the document did not hold is null, one of zero
// length is "". A leaf row therefore reads "left":null,"right":null and the
// root row "parent":"".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/chunked_vector.h"
#include "json/writer.h"

namespace pm::records {

// Every byte field is optional so that a row read back keeps apart a field
// that is absent (null in JSON) from one of zero length (""). Rows this
// service makes always carry node and parent; left and right are set only on
// interior rows.
struct TreeJSON {
  std::string UserID;                // "user_id"
  std::optional<std::string> Node;   // "node": the node's hash
  std::optional<std::string> Parent; // "parent": zero length on the root row
  std::optional<std::string> Left;   // "left": absent on leaf rows
  std::optional<std::string> Right;  // "right": absent on leaf and single-child rows

  friend bool operator==(const TreeJSON&, const TreeJSON&) = default;
};

// Writes the JSON form.
void WriteJson(json::JsonWriter& w, const TreeJSON& row);

// A row whose fields borrow their bytes (from a tree's nodes, or from a
// TreeJSON) and live no longer than them: what a write of many rows is handed,
// so that making a row copies no hash. A field without a value is absent.
struct TreeRowView {
  std::string_view UserID;
  std::optional<std::string_view> Node, Parent, Left, Right;

  TreeRowView() = default;
  explicit TreeRowView(const TreeJSON& row)
      : UserID(row.UserID), Node(row.Node), Parent(row.Parent), Left(row.Left), Right(row.Right) {}

  // A copy that owns its bytes.
  [[nodiscard]] TreeJSON ToTreeJSON() const;
};

// The length of a node hash (SHA-256).
inline constexpr size_t kTreeHashSize = 32;

// A byte field of a row in fixed room: absent, of zero length, a hash of
// kTreeHashSize bytes, or of any other length. Only a hash can name a node,
// so the bytes of a field of another length are not kept: it equals no node.
class RowField {
 public:
  enum class Kind : uint8_t { kAbsent, kEmpty, kHash, kOther };

  RowField() = default;
  explicit RowField(const std::optional<std::string>& bytes);
  // From bytes that are present.
  explicit RowField(std::string_view bytes);

  Kind kind() const { return kind_; }
  bool present() const { return kind_ != Kind::kAbsent; }
  // The hash; empty unless kind() is kHash.
  std::string_view hash() const {
    return kind_ == Kind::kHash ? std::string_view(bytes_.data(), bytes_.size()) : std::string_view();
  }
  // True when both are hashes with the same bytes.
  bool SameHash(const RowField& other) const {
    return kind_ == Kind::kHash && other.kind_ == Kind::kHash && bytes_ == other.bytes_;
  }

 private:
  std::array<char, kTreeHashSize> bytes_{};
  Kind kind_ = Kind::kAbsent;
};

// The place of a stored row in the order its tree was written: the bytes of
// its _id when that is an ObjectId (the service writes its rows with _ids
// that grow in row order), none for an _id of another type.
struct WriteOrder {
  std::array<uint8_t, 12> object_id{};
  bool known = false;
};

// A row as the checks and the tree's assembly need it (no user id: only the
// acting user's rows are read), in fixed room: a third of a TreeJSON with its
// four heap strings. A hash query over n data points holds 2n of them.
struct StoredRow {
  RowField Node, Parent, Left, Right;
  records::WriteOrder WriteOrder;

  StoredRow() = default;
  explicit StoredRow(const TreeJSON& row)
      : Node(row.Node), Parent(row.Parent), Left(row.Left), Right(row.Right) {}
};

// The rows of a hash query as they are read, before their number is known:
// growing never copies the rows read so far.
using StoredRows = ChunkedVector<StoredRow>;

// A row as the tree view reads it: the row and its place in its write.
struct PlacedTreeJSON {
  TreeJSON Row;
  records::WriteOrder WriteOrder;
};

}  // namespace pm::records
