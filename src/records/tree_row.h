// TreeJSON: one node of a stored tree, one document of the collection "trees".
// The rows of a tree are its leaf rows in leaf order, then its interior rows
// level by level from the leaves up, left to right, the root row last. The
// document form is in db/tree_row_document.h.
//
// JSON form (the tree view): all five keys in order, byte strings as standard
// Base64; a byte field that the document did not hold is null, one of zero
// length is "". A leaf row therefore reads "left":null,"right":null and the
// root row "parent":"".
#pragma once

#include <optional>
#include <string>

#include "json/writer.h"

namespace pm::records {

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

// Writes the JSON form.
void WriteJson(json::JsonWriter& w, const TreeJSON& row);

}  // namespace pm::records
