// Tree storage: keeps the integrity tree over the acting user's data points
// in the collection "trees", one row per node (records/tree_row.h, kept
// through db/tree_store.h), between requests. A hash query gets its tree from
// LoadTree, which takes the stored rows when they fit the current data points
// and otherwise builds anew and stores the new rows; Rebuild always builds
// anew and stores; ClearTree removes the rows. Nothing stays in memory
// between calls: every call reads every data point again.
//
// Concurrency. Within the process, the writers (Rebuild, a LoadTree that
// builds, ClearTree) exclude each other and every reader of "trees" (a
// LoadTree's look at the rows, Load, LoadLeafs), so a reader never sees rows
// half written or dropped under it by this process. Another client of the
// database cannot be held off: a read that its drop cuts short is read
// again, a bounded number of times, and then taken as no rows (stale); a
// write whose insert its drop defeats counts as done, since it leaves what
// this write followed by that drop would (db/tree_store.h). Only the rows
// that fit are taken, so a mixture of two writers' rows is rebuilt, never
// served.
//
// Log lines (to the LineBatch each operation is given, all of one operation
// through that one batch so that every line stays whole):
//   loadContent   [{{a1 {1}}} {{b2 {2}}}]   the records read, ids sanitised
//   LoadTree      Leafs: <number of stored leaf rows>
//                 Loading tree.             taking the stored rows
//                 Creating new tree.        building anew
//                 Root: / <root hash, spaced hex>
//   Rebuild       krasj bang                no line end: the data point read failed
//                 Creating new tree.
//                 New root: / <root hash, spaced hex>
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "db/mongo.h"
#include "merkle/content.h"
#include "merkle/tree.h"
#include "output/line_sink.h"
#include "db/tree_store.h"
#include "merkle/row_check.h"
#include "records/tree_row.h"

namespace pm::merkle {

using records::TreeJSON;

// The tree for a hash query. Reads the data points (n of them) and counts the
// stored leaf rows. When that count is n and the rows form a tree over n
// leaves, as read or else put in the order they were written
// (PutInWriteOrder), the tree is put together from them, stored hashes taken
// as they are. Otherwise a new tree is built over the data points and replaces every
// stored row. Gives nullopt and no error when there are no data points and no
// rows; with no data points but stored rows, the builder's error for an
// empty list.
[[nodiscard]] Result<std::optional<MerkleTree>> LoadTree(const db::Database& mongo,
                                                         output::LineBatch& out);

// Builds a tree over the data points and replaces every stored row with it.
// When the data point read fails it goes on with no data points, so it gives
// the builder's error and the stored rows stay.
[[nodiscard]] Status Rebuild(const db::Database& mongo, output::LineBatch& out);

// The acting user's data points as leaf contents, oldest creation time first
// (ties in insertion order), and the one log line listing them.
[[nodiscard]] Result<std::vector<Content>> loadContent(const db::Database& mongo,
                                                       output::LineBatch& out);

// The rows of t: a leaf row per leaf in order, then serializeInterior of the
// leaves. Entries of Leafs that are not leaves are passed over, so a tree put
// together by Deserialize gives its rows back as well. A tree without leaves
// gives no rows.
[[nodiscard]] std::vector<TreeJSON> Serialize(const MerkleTree& t);

// The rows of Serialize handed to visit one at a time, in the same order,
// until visit gives false; a write takes them this way (db::RowSource), so
// that the rows of a large tree never exist all at once.
void VisitRows(const MerkleTree& t, const db::RowVisitor& visit);

// The interior rows above level, whose nodes must all have parents: one row
// per parent, level by level, left to right, up to and including the root.
[[nodiscard]] std::vector<TreeJSON> serializeInterior(std::vector<const Node*> level);

// Replaces every stored row of every user by t (db::TreeStore::ReplaceAllOnce:
// the removal, then ordered bulk inserts of a few thousand rows; a failed
// removal writes nothing). Takes no lock and tries once: the writers above
// write under the exclusive lock, with the retries of
// db::TreeStore::ReplaceAll.
[[nodiscard]] Status FlushTree(const db::Database& mongo, const std::vector<TreeJSON>& t);

// The acting user's rows in the order they were written: as the database
// gives them when that is the order of their _ids (insertion order), else put
// in write order (PutInWriteOrder; FerretDB on PostgreSQL hands large trees
// back in another order). Read as a reader (see Concurrency above). Rows that
// kept going under every try of the read are a failure (internal).
[[nodiscard]] Result<std::vector<TreeJSON>> Load(const db::Database& mongo);

// The acting user's leaf rows: those with neither left nor right. A reader
// as Load is.
[[nodiscard]] Result<std::vector<TreeJSON>> LoadLeafs(const db::Database& mongo);

// Drops "trees", with the rows of every user, as a writer (see Concurrency
// above). A missing collection counts as dropped.
[[nodiscard]] Status ClearTree(const db::Database& mongo);

// Puts the tree over cs together from rows t as Load gives them: the first
// cs.size() rows are the leaves, each with the content at its position, and
// the interior follows from the number of leaves alone, pairing as NewTree
// does; each node takes the hash stored in its row. Leafs of the result lists
// every node, the leaves in row order and then the interior nodes in row
// order, the root last. Gives the error of CheckTreeRows(t, cs.size())
// (merkle/row_check.h) when the rows do not fit, before taking any of them.
[[nodiscard]] Result<MerkleTree> Deserialize(const std::vector<TreeJSON>& t,
                                             std::vector<Content> cs);
// The same over rows in their compact form, as a hash query keeps them.
[[nodiscard]] Result<MerkleTree> Deserialize(const StoredRows& t, std::vector<Content> cs);

// The interior above level (at least one node) taken from rows t, starting at
// row t_idx, which it leaves at the row after the root. Makes the nodes in
// nodes and gives them level by level, left to right, the root last. Only the
// node field of a row is read. Fails, reading no further, when the rows end
// before the root or a node hash is missing.
[[nodiscard]] Result<std::vector<Node*>> buildInterior(std::vector<Node*> level,
                                                       const std::vector<TreeJSON>& t,
                                                       size_t& t_idx, NodeSet& nodes);

}  // namespace pm::merkle
