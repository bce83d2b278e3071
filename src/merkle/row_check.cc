#include "merkle/row_check.h"

#include <optional>
#include <string>

#include "merkle/sha256.h"

namespace pm::merkle {

size_t TreeRowCount(size_t n) {
  if (n == 0) return 0;
  size_t rows = n;
  size_t m = n;
  do {
    m = (m + 1) / 2;
    rows += m;
  } while (m > 1);
  return rows;
}

Status CheckTreeRows(const std::vector<records::TreeJSON>& t, size_t n) {
  if (n == 0) return InternalError("stored tree rows but no leaves to put them on");
  if (t.size() != TreeRowCount(n)) {
    return InternalError("stored tree has " + std::to_string(t.size()) + " rows, a tree over " +
                     std::to_string(n) + " leaves has " + std::to_string(TreeRowCount(n)));
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (!t[i].Node || t[i].Node->size() != kHashSize) {
      return InternalError("stored tree row " + std::to_string(i) + " has no 32-byte node hash");
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (t[i].Left || t[i].Right) {
      return InternalError("stored tree row " + std::to_string(i) + " should be a leaf row");
    }
  }
  // The levels lie one after the other: rows [first, first + size), and the
  // level above starts at first + size.
  size_t first = 0;
  size_t size = n;
  do {
    const size_t above = first + size;
    for (size_t i = 0; i < size; i += 2) {
      const size_t p = above + i / 2;
      const bool pair = i + 1 < size;
      const bool fits = t[p].Left == t[first + i].Node && t[first + i].Parent == t[p].Node &&
                        (pair ? t[p].Right == t[first + i + 1].Node &&
                                    t[first + i + 1].Parent == t[p].Node
                              : !t[p].Right.has_value());
      if (!fits) {
        return InternalError("stored tree row " + std::to_string(p) +
                         " does not link the rows below it");
      }
    }
    first = above;
    size = (size + 1) / 2;
  } while (size > 1);
  if (t[first].Parent != std::optional<std::string>(std::string())) {
    return InternalError("stored tree root row has a parent");
  }
  return {};
}

}  // namespace pm::merkle
