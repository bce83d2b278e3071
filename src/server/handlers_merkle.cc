/*
 * Answers the tree routes, with the lookup split out so that another route can share it. Failures
 * of the shared tree calls go through AbortWithTreeFailure, those of direct storage calls through
 * AbortWithFailure. Whichever step fails answers the request itself, so its caller must return
 * without writing again.
 */
#include "server/handlers_merkle.h"

#include <string>

#include "merkle/shared_tree.h"
#include "merkle/storage.h"
#include "merkle/tree.h"
#include "output/line_sink.h"
#include "records/tree_row.h"
#include "server/error_status.h"
#include "server/mgo_inserter.h"

namespace pm::server {

using http::Context;

std::optional<TreeLookup> LoadTreeAndFind(Context& c, std::string_view id,
                                          output::LineBatch& out) {
  auto tree = merkle::LoadTreeShared(HandleFrom(c), out);
  if (!tree) {
    AbortWithTreeFailure(c, tree.error());
    return std::nullopt;
  }
  // A null tree is a successful load with nothing stored, so it must be caught before Find
  // dereferences it.
  if (*tree == nullptr) {
    c.JSON(404, json::JsonString(id));
    return std::nullopt;
  }
  auto found = merkle::Find(**tree, id, out);
  if (!found) {
    AbortWithTreeFailure(c, found.error());
    return std::nullopt;
  }
  // Moved only here, since Find reads through tree.
  return TreeLookup{std::move(*tree), *found};
}

void GetTreeHashHandler(Context& c) {
  // Taken as the router gives it: neither trimmed nor changed in case.
  const std::string id(c.Param("id"));
  output::LineBatch out(output::Stdout());
  auto lookup = LoadTreeAndFind(c, id, out);
  if (!lookup) return;
  // An id that matches no node still yields a lookup, so found picks the status.
  c.JSON(lookup->found ? 200 : 404, json::JsonString(id));
}

void RebuildTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  output::LineBatch out(output::Stdout());
  if (auto st = merkle::RebuildShared(db, out); !st) return AbortWithTreeFailure(c, st.error());
  c.JSON(200, json::JsonString("Success!"));
}

void ViewTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  auto rows = merkle::Load(db);
  if (!rows) return AbortWithFailure(c, rows.error());
  json::JsonWriter w;
  w.BeginArray();
  for (const records::TreeJSON& row : *rows) records::WriteJson(w, row);
  w.EndArray();
  // With no rows this is 0 and the body an empty array.
  c.SetHeader("X-Total-Count", std::to_string(rows->size()));
  c.JSON(200, w);
}

void ClearTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  if (auto st = merkle::ClearTree(db); !st) return AbortWithFailure(c, st.error());
  c.JSON(200, json::JsonString("Success!"));
}

}  // namespace pm::server
