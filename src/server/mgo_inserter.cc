/*
 * Passes one database pointer through the request context: the stage stores its address before
 * later stages run, and the lookup reads it back by exact pointer type.
 */
#include "server/mgo_inserter.h"

namespace pm::server {

http::Stage MgoInserter(const db::Database& db) {
  const db::Database* handle = &db;
  return [handle](http::Context& c) {
    c.Set(kHandleKey, handle);
    c.Next();
  };
}

const db::Database& HandleFrom(const http::Context& c) {
  const std::any& v = c.MustGet(kHandleKey);
  const db::Database* const* db = std::any_cast<const db::Database*>(&v);
  if (db == nullptr || *db == nullptr) throw http::Panic("\"MGO\" does not hold a database handle");
  return **db;
}

}  // namespace pm::server
