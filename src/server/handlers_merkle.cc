#include "server/handlers_merkle.h"

#include <string>

#include "merkle/storage.h"
#include "merkle/tree.h"
#include "output/line_sink.h"
#include "records/tree_row.h"
#include "server/error_status.h"
#include "server/mgo_inserter.h"

namespace pm::server {

using http::Context;

void GetTreeHashHandler(Context& c) {
  // Taken as the router gives it: neither trimmed nor changed in case.
  const std::string id(c.Param("id"));
  const db::Database& db = HandleFrom(c);
  output::LineBatch out(output::Stdout());
  auto tree = merkle::LoadTree(db, out);
  if (!tree) return AbortWithTreeFailure(c, tree.error());
  if (!tree->has_value()) return c.JSON(404, json::JsonString(id));
  auto found = merkle::Find(**tree, id, out);
  if (!found) return AbortWithTreeFailure(c, found.error());
  c.JSON(*found ? 200 : 404, json::JsonString(id));
}

void RebuildTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  output::LineBatch out(output::Stdout());
  if (auto st = merkle::Rebuild(db, out); !st) return AbortWithTreeFailure(c, st.error());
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
  c.SetHeader("X-Total-Count", std::to_string(rows->size()));
  c.JSON(200, w);
}

void ClearTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  if (auto st = merkle::ClearTree(db); !st) return AbortWithFailure(c, st.error());
  c.JSON(200, json::JsonString("Success!"));
}

}  // namespace pm::server
