// The document form of a tree row (records/tree_row.h), as the collection
// "trees" holds it: user_id as a string; node, parent, left and right as
// binary of subtype 0. left and right are left out when empty (a leaf row has
// neither, a single-child node's row has no right); the root row's parent is
// a binary of length 0. No _id is written.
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

// Reads the five keys and ignores every other field. A byte field takes a
// binary value of any subtype; a field of another type (null included) reads
// as absent, and so does a user_id that is not a string (as "").
[[nodiscard]] records::TreeJSON TreeJSONFromDocument(const bson_t* doc);

// The same in the compact form, without user_id and without a heap string:
// what a hash query reads its 2n rows into.
[[nodiscard]] records::StoredRow StoredRowFromDocument(const bson_t* doc);

}  // namespace pm::db
