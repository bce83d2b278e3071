/*
 * Gives the row count of a stored tree, checks rows read back against the pairing shape, and
 * restores write order in place. The check compares the count first, so its level walk can index
 * without bounds tests.
 */
#include "merkle/row_check.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <type_traits>
#include <utility>

namespace pm::merkle {

// The body runs before the test, so a single leaf still gets a root row: n = 1 gives 2 rows, n = 5
// gives 5 + 3 + 2 + 1 = 11.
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

Status CheckTreeRows(const StoredRows& t, size_t n) {
  if (n == 0) return InternalError("stored tree rows but no leaves to put them on");
  if (t.size() != TreeRowCount(n)) {
    return InternalError("stored tree has " + std::to_string(t.size()) + " rows, a tree over " +
                     std::to_string(n) + " leaves has " + std::to_string(TreeRowCount(n)));
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].Node.kind() != RowField::Kind::kHash) {
      return InternalError("stored tree row " + std::to_string(i) + " has no 32-byte node hash");
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (t[i].Left.present() || t[i].Right.present()) {
      return InternalError("stored tree row " + std::to_string(i) + " should be a leaf row");
    }
  }
  // The levels lie one after the other: rows [first, first + size), and the
  // level above starts at first + size. Every node is a hash (checked above),
  // so a link fits only when it is the same hash.
  size_t first = 0;
  size_t size = n;
  do {
    const size_t above = first + size;
    // For n = 3, above starts at 3: rows 0 and 1 must link to row 3, and row 2, without a sibling,
    // to row 4, whose Right must be absent.
    for (size_t i = 0; i < size; i += 2) {
      const size_t p = above + i / 2;
      const bool pair = i + 1 < size;
      const bool fits = t[p].Left.SameHash(t[first + i].Node) &&
                        t[first + i].Parent.SameHash(t[p].Node) &&
                        (pair ? t[p].Right.SameHash(t[first + i + 1].Node) &&
                                    t[first + i + 1].Parent.SameHash(t[p].Node)
                              : !t[p].Right.present());
      if (!fits) {
        return InternalError("stored tree row " + std::to_string(p) +
                         " does not link the rows below it");
      }
    }
    first = above;
    size = (size + 1) / 2;
  } while (size > 1);
  // first now stands on the root, the last row: 5 for n = 3.
  if (t[first].Parent.kind() != RowField::Kind::kEmpty) {
    return InternalError("stored tree root row has a parent");
  }
  return {};
}

Status CheckTreeRows(const std::vector<records::TreeJSON>& t, size_t n) {
  StoredRows rows;
  for (const records::TreeJSON& row : t) rows.emplace_back(row);
  return CheckTreeRows(rows, n);
}

template <typename Rows>
bool PutInWriteOrder(Rows& t) {
  using Row = std::remove_cvref_t<decltype(t[0])>;
  // Two rows of unknown order compare equal, so the stable sort keeps them as given.
  const auto before = [](const Row& a, const Row& b) {
    if (a.WriteOrder.known != b.WriteOrder.known) return a.WriteOrder.known;
    return a.WriteOrder.known && a.WriteOrder.object_id < b.WriteOrder.object_id;
  };
  bool sorted = true;
  for (size_t i = 1; i < t.size() && sorted; ++i) sorted = !before(t[i], t[i - 1]);
  if (sorted) return false;
  // Sorted as positions (4 bytes a row), then moved into place cycle by
  // cycle, so that no second copy of the rows is made.
  std::vector<uint32_t> order(t.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return before(t[a], t[b]); });
  // order[j] names the row that belongs at j. With order {2, 0, 1}, row 0 is set aside, row 2
  // moves to 0, row 1 to 2, and the saved row lands at 1. Setting order[j] to j marks the slot
  // done, so later turns skip it.
  for (size_t i = 0; i < t.size(); ++i) {
    if (order[i] == i) continue;
    Row first = std::move(t[i]);
    size_t j = i;
    for (;;) {
      const size_t from = order[j];
      order[j] = static_cast<uint32_t>(j);
      if (from == i) {
        t[j] = std::move(first);
        break;
      }
      t[j] = std::move(t[from]);
      j = from;
    }
  }
  return true;
}

template bool PutInWriteOrder(StoredRows& t);
template bool PutInWriteOrder(std::vector<records::PlacedTreeJSON>& t);

}  // namespace pm::merkle
