// The tree handlers: the hash query, the rebuild, the view of the stored rows
// and their removal. Each takes the database handle from "MGO"; the first two
// work through tree storage (merkle/storage.h) and write its lines, with the
// hash lookup's, to standard output in one batch per request.
#pragma once

#include <optional>
#include <string_view>

#include "http/context.h"
#include "merkle/shared_tree.h"
#include "merkle/tree.h"
#include "output/line_sink.h"

namespace pm::server {

// GET /dsu/merkle/:id: 200 with the id as a JSON string when the id, read as
// hexadecimal, is the hash of a node of the current tree; 404 with the id
// when it is not or when there is no tree; 400 with an empty body when the
// tree could not be loaded or built, or the id is not hexadecimal.
void GetTreeHashHandler(http::Context& c);

// The hash query's steps up to its answer, shared with the proof route: the
// tree LoadTreeShared gives (the load's lines to out when this request's
// batch was the oldest it served) and whether id, read as hexadecimal, is the
// hash of one of its nodes (Find's line to out). Answers c itself and gives
// nullopt when there is nothing more to do: 400 when the tree could not be
// had or id is not hexadecimal, 404 with the id when there is no tree.
struct TreeLookup {
  merkle::SharedTree tree;  // never null
  bool found = false;
};
std::optional<TreeLookup> LoadTreeAndFind(http::Context& c, std::string_view id,
                                          output::LineBatch& out);

// GET /dsu/merkle: builds and stores the tree anew (RebuildShared: requests
// that wait while a rebuild runs share the next one); 200 "Success!", or 400
// with an empty body (no data points among the causes).
void RebuildTreeHandler(http::Context& c);

// GET /dsu/merkle_view: the acting user's rows in natural order as a JSON
// array, with their number in X-Total-Count; 500 with an empty body when the
// query fails.
void ViewTreeHandler(http::Context& c);

// GET /dsu/merkle_clear: drops the collection "trees", rows of every user;
// 200 "Success!", or 500 with an empty body.
void ClearTreeHandler(http::Context& c);

}  // namespace pm::server
