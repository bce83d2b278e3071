#include "db/mgo_inserter.h"

namespace pm::db {

server::Stage MgoInserter(const Database& db) {
  const Database* handle = &db;
  return [handle](server::Context& c) {
    c.Set(kHandleKey, handle);
    c.Next();
  };
}

const Database& HandleFrom(const server::Context& c) {
  const std::any& v = c.MustGet(kHandleKey);
  const Database* const* db = std::any_cast<const Database*>(&v);
  if (db == nullptr || *db == nullptr) throw server::Panic("\"MGO\" does not hold a database handle");
  return **db;
}

}  // namespace pm::db
