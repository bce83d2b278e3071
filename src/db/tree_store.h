// TreeStore: the only way to the collection "trees", which holds the rows of
// at most one tree (records/tree_row.h), one document per node, in the document
// form of db/tree_row_document.h. It knows rows, not trees: what the rows mean
// and when to write them is tree storage's (merkle/storage.h). Every call
// takes a client from the handle's pool for its own length; a store is cheap
// to make and keeps nothing between calls.
//
// Nothing here orders the calls of this process: a caller that reads,
// decides and writes holds its own lock. Another client of the database may
// drop "trees" at any time; the reads and ReplaceAll below are made to
// survive that, ReplaceAllOnce is not.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "db/mongo.h"
#include "records/tree_row.h"

namespace pm::db {

// The rows of a write, handed one at a time to a visitor that gives false to
// stop, so that the rows of a large tree need not all exist as records at
// once; a row's view lives until the visitor returns. A write may visit its
// source more than once (a write tried again), and every visit must give the
// same rows.
using RowVisitor = std::function<bool(const records::TreeRowView&)>;
using RowSource = std::function<void(const RowVisitor&)>;

class TreeStore {
 public:
  // db outlives the store.
  explicit TreeStore(const Database& db) : db_(db) {}

  // Removes every row of every user (by dropping the collection), then
  // inserts rows in list order as ordered, acknowledged bulk inserts of a
  // few thousand rows, one after another, which stop at the first failure
  // (the rows before it stay). The first insert is prepared before the
  // removal: a row of it without a document form, or a failed removal,
  // writes nothing. Tries once, and gives the error as it came.
  [[nodiscard]] Status ReplaceAllOnce(const std::vector<records::TreeJSON>& rows) const;

  // ReplaceAllOnce, made to survive other clients of the database:
  // - An insert that another client's drop defeated (the drop lands between
  //   FerretDB's creation of the collection and its insert) counts as done:
  //   the drop removed what had been inserted before, the failed part
  //   inserted nothing and the ordered insert stops there, which is what this
  //   write followed by that drop leaves. A drop between two of the inserts
  //   leaves the rows of those after it: part of a tree, which never fits
  //   the data points, so the next hash query builds anew.
  // - FerretDB ends the connection when such a drop makes the insert fail
  //   inside it: a write whose connection was lost is tried again, up to 3
  //   tries. With the database gone the next try fails at server selection,
  //   and that error is given.
  [[nodiscard]] Status ReplaceAll(const std::vector<records::TreeJSON>& rows) const;
  [[nodiscard]] Status ReplaceAll(const RowSource& rows) const;

  // The acting user's rows in the database's natural order (insertion order).
  // Rows that need more than one batch (more than 101) leave a cursor open
  // between batches, and a drop kills it: a read that another client's drop
  // cut short is read again from the start, up to 5 tries. Not found, with
  // the last failure's text, when every try was cut short.
  // Each row comes with its place in its write (its _id), so that a reader
  // can show rows a database hands back in another order as written.
  [[nodiscard]] Result<std::vector<records::PlacedTreeJSON>> ReadAll() const;

  // The rows of ReadAll in their compact form, handed to each as they are
  // read, so that no more than one reply of the database (about 1 MiB) is
  // held here at a time. A try cut short is read again from the start, and
  // restart is called before each new try, so that the caller drops what the
  // cut try handed over. Errors as for ReadAll.
  [[nodiscard]] Status ReadAll(const std::function<void(records::StoredRow&)>& each,
                               const std::function<void()>& restart) const;

  // The acting user's leaf rows: those with neither left nor right. Read as
  // ReadAll reads.
  [[nodiscard]] Result<std::vector<records::TreeJSON>> ReadLeafs() const;

  // Drops the collection: the rows of every user go. A missing collection
  // counts as success.
  [[nodiscard]] Status Clear() const;

 private:
  template <typename Row, Row (*FromDocument)(const bson_t*)>
  [[nodiscard]] Status Read(const bson_t* filter, const bson_t* opts,
                            const std::function<void(Row&)>& each,
                            const std::function<void()>& restart) const;
  [[nodiscard]] Result<std::vector<records::TreeJSON>> ReadRows(const bson_t* filter) const;

  const Database& db_;
};

}  // namespace pm::db
