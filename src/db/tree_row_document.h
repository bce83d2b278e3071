// The document form of a tree row (records/tree_row.h), as the collection
// "trees" holds it: user_id as a string; node, parent, left and right as
// binary of subtype 0. left and right are left out when empty (a leaf row has
// neither, a single-child node's row has no right); the root row's parent is
// a binary of length 0. The service's own writes give each row an ObjectId
// _id, first, that grows in row order (ToDocument with an id, RowIds), so
// that rows a database hands back in another order can be put back in the
// order they were written.
#pragma once

#include <bson/bson.h>

#include "base/error.h"
#include "db/bson.h"
#include "records/tree_row.h"

namespace pm::db {

// The document form. A present field of zero length is written as a binary
// of length 0, except left and right, which are left out when empty. Fails
// (internal) only when libbson refuses an element (a document beyond BSON's
// size limit).
[[nodiscard]] Result<Bson> ToDocument(const records::TreeJSON& row);

// The same with _id first, into doc (which it clears first), so that a
// writer of many rows reuses one document. False when libbson refuses an
// element.
[[nodiscard]] bool WriteDocument(bson_t* doc, const bson_oid_t& id,
                                 const records::TreeRowView& row);

// The _ids of the rows of one write, in row order: ObjectIds (time, a value
// unique to the process, a counter) whose time and counter, read as one
// number, grow by one per row, so that their bytes sort in row order however
// many rows are written within a second. The driver's own ObjectIds need
// not: their 3-byte counter may wrap within the write.
class RowIds {
 public:
  // Starts from a fresh ObjectId of the driver, or from first.
  RowIds();
  explicit RowIds(const bson_oid_t& first) : next_(first) {}
  bson_oid_t Next();

 private:
  bson_oid_t next_;
};

// Reads the five keys and ignores every other field. A byte field takes a
// binary value of any subtype; a field of another type (null included) reads
// as absent, and so does a user_id that is not a string (as "").
[[nodiscard]] records::TreeJSON TreeJSONFromDocument(const bson_t* doc);

// The same with the row's place in its write (its ObjectId _id): what the
// tree view reads, so that rows a database hands back in another order can
// be shown in the order written.
[[nodiscard]] records::PlacedTreeJSON PlacedTreeJSONFromDocument(const bson_t* doc);

// The same in the compact form, without user_id and without a heap string,
// with the row's place in its write (its ObjectId _id): what a hash query
// reads its 2n rows into.
[[nodiscard]] records::StoredRow StoredRowFromDocument(const bson_t* doc);

}  // namespace pm::db
