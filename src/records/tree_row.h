// TreeJSON: one node of a stored tree, one document of the collection "trees".
// The rows of a tree are its leaf rows in leaf order, then its interior rows
// level by level from the leaves up, left to right, the root row last.
//
// Document form: user_id as a string; node, parent, left and right as binary
// of subtype 0. left and right are left out when empty (a leaf row has
// neither, a single-child node's row has no right); the root row's parent is
// a binary of length 0. No _id is written.
//
// JSON form (the tree view): all five keys in order, byte strings as standard
// Base64; a byte field that the document did not hold is null, one of zero
// length is "". A leaf row therefore reads "left":null,"right":null and the
// root row "parent":"".
#pragma once

#include <bson/bson.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "db/bson.h"
#include "json/writer.h"

namespace pm::merkle {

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

// The document form. A present field of zero length is written as a binary
// of length 0, except left and right, which are left out when empty. Fails
// only when libbson refuses an element (a document beyond BSON's size limit).
Result<db::Bson> ToDocument(const TreeJSON& row);

// Reads the five keys and ignores every other field. A byte field takes a
// binary value of any subtype; a field of another type (null included) reads
// as absent, and so does a user_id that is not a string (as "").
TreeJSON TreeJSONFromDocument(const bson_t* doc);

// Writes the JSON form.
void WriteJson(json::JsonWriter& w, const TreeJSON& row);

}  // namespace pm::merkle
