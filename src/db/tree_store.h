// TreeStore: the only way to the collection "trees", which holds the rows of
// at most one tree (records/tree_row.h), one document per node, in the document
// form of db/tree_row_document.h. It knows rows, not trees: what the rows mean
// and when to write them is tree storage's (merkle/storage.h). Every call
// takes a client from the handle's pool for its own length; a store is cheap
// to make and keeps nothing between calls. Nothing here orders concurrent
// calls: a caller that reads, decides and writes holds its own lock.
#pragma once

#include <vector>

#include "base/error.h"
#include "db/mongo.h"
#include "records/tree_row.h"

namespace pm::db {

class TreeStore {
 public:
  // db outlives the store.
  explicit TreeStore(const Database& db) : db_(db) {}

  // Removes every row of every user, then inserts rows as one ordered,
  // acknowledged bulk insert in list order, which stops at the first failure
  // (the rows before it stay). The insert is prepared first: a row without a
  // document form, or a failed removal, writes nothing.
  [[nodiscard]] Status ReplaceAll(const std::vector<records::TreeJSON>& rows) const;

  // The acting user's rows in the database's natural order (insertion order).
  [[nodiscard]] Result<std::vector<records::TreeJSON>> ReadAll() const;

  // The acting user's leaf rows: those with neither left nor right.
  [[nodiscard]] Result<std::vector<records::TreeJSON>> ReadLeafs() const;

  // Drops the collection: the rows of every user go. A missing collection
  // counts as success.
  [[nodiscard]] Status Clear() const;

 private:
  [[nodiscard]] Result<std::vector<records::TreeJSON>> Read(const bson_t* filter) const;

  const Database& db_;
};

}  // namespace pm::db
