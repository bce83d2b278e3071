// The shape of a stored tree: how many rows a tree over n leaves has, and
// whether rows read back are exactly the rows of such a tree. Tree storage
// checks rows with these before it takes them; they need no database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/sha256.h"
#include "records/tree_row.h"

namespace pm::merkle {

// The number of rows of a tree over n leaves (n >= 1): n, plus one row per
// node of every level above. 0 for n == 0, which no tree has.
[[nodiscard]] size_t TreeRowCount(size_t n);

// A byte field of a stored row in fixed room: absent, of zero length, a
// 32-byte hash, or of any other length. Only a hash can name a node, so the
// bytes of a field of another length are not kept: it equals no node.
class RowField {
 public:
  enum class Kind : uint8_t { kAbsent, kEmpty, kHash, kOther };

  RowField() = default;
  explicit RowField(const std::optional<std::string>& bytes);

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
  std::array<char, kHashSize> bytes_{};
  Kind kind_ = Kind::kAbsent;
};

// A row as the checks and the tree's assembly need it, in about a third of
// the room of a records::TreeJSON with its four heap strings: a hash query
// over n data points holds 2n of them at once.
struct StoredRow {
  RowField Node, Parent, Left, Right;

  StoredRow() = default;
  explicit StoredRow(const records::TreeJSON& row)
      : Node(row.Node), Parent(row.Parent), Left(row.Left), Right(row.Right) {}
};

// Whether rows t, as Load gives them, are exactly the rows of a tree over n
// leaves: TreeRowCount(n) rows, every node hash 32 bytes, no child on the
// first n (the leaf rows), and every left, right and parent naming the row
// that the pairing of NewTree puts there, the root's parent of zero length.
// Reads only by index within t. The error (internal) says what does not fit.
[[nodiscard]] Status CheckTreeRows(const std::vector<StoredRow>& t, size_t n);
[[nodiscard]] Status CheckTreeRows(const std::vector<records::TreeJSON>& t, size_t n);

}  // namespace pm::merkle
