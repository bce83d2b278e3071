// The shape of a stored tree: how many rows a tree over n leaves has, and
// whether rows read back are exactly the rows of such a tree. Tree storage
// checks rows with these before it takes them; they need no database.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "merkle/sha256.h"
#include "records/tree_row.h"

namespace pm::merkle {

// The number of rows of a tree over n leaves (n >= 1): n, plus one row per
// node of every level above. 0 for n == 0, which no tree has.
[[nodiscard]] size_t TreeRowCount(size_t n);

using records::RowField;
using records::StoredRow;
using records::StoredRows;
static_assert(records::kTreeHashSize == kHashSize);

// Whether rows t, as Load gives them, are exactly the rows of a tree over n
// leaves: TreeRowCount(n) rows, every node hash 32 bytes, no child on the
// first n (the leaf rows), and every left, right and parent naming the row
// that the pairing of NewTree puts there, the root's parent of zero length.
// Reads only by index within t. The error (internal) says what does not fit.
[[nodiscard]] Status CheckTreeRows(const StoredRows& t, size_t n);
[[nodiscard]] Status CheckTreeRows(const std::vector<records::TreeJSON>& t, size_t n);

// Puts rows read in another order back in the order they were written: rows
// whose write order is known first, by it, then the others in the order
// given (a stable sort). False, and t untouched, when t is in that order
// already. A database need not hand rows back in the order it stored them
// (FerretDB on PostgreSQL did not, for the rows of 10 000 data points and
// more).
// Rows is StoredRows or a std::vector<records::PlacedTreeJSON>: read and
// moved by index only.
template <typename Rows>
bool PutInWriteOrder(Rows& t);

}  // namespace pm::merkle
