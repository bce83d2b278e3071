#include "server/handlers_merkle.h"

#include <string>

#include "base/names.h"
#include "server/mgo_inserter.h"
#include "db/mongo.h"
#include "merkle/storage.h"
#include "merkle/tree.h"
#include "merkle/tree_row.h"
#include "output/line_sink.h"

namespace pm::server {

using http::Context;

void GetTreeHashHandler(Context& c) {
  // Taken as the router gives it: neither trimmed nor changed in case.
  const std::string id(c.Param("id"));
  const db::Database& db = HandleFrom(c);
  output::LineBatch out(output::Stdout());
  auto tree = merkle::LoadTree(db, out);
  if (!tree) return c.AbortWithError(400, tree.error().message);
  if (!tree->has_value()) return c.JSON(404, json::JsonString(id));
  auto found = merkle::Find(**tree, id, out);
  if (!found) return c.AbortWithError(400, found.error().message);
  c.JSON(*found ? 200 : 404, json::JsonString(id));
}

void RebuildTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  output::LineBatch out(output::Stdout());
  if (auto st = merkle::Rebuild(db, out); !st) return c.AbortWithError(400, st.error().message);
  c.JSON(200, json::JsonString("Success!"));
}

void ViewTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  auto rows = merkle::Load(db);
  if (!rows) return c.AbortWithError(500, rows.error().message);
  json::JsonWriter w;
  w.BeginArray();
  for (const merkle::TreeJSON& row : *rows) merkle::WriteJson(w, row);
  w.EndArray();
  c.SetHeader("X-Total-Count", std::to_string(rows->size()));
  c.JSON(200, w);
}

void ClearTreeHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  db::PooledClient client = db.Client();
  const db::Collection trees = db.GetCollection(client, kTreesCollection);
  if (auto st = db::DropCollection(trees); !st) return c.AbortWithError(500, st.error().message);
  c.JSON(200, json::JsonString("Success!"));
}

}  // namespace pm::server
