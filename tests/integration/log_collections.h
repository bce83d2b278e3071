// The log database's collections as the tests read them directly: their
// names, and the intents wherever the log keeps them.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/bson.h"

namespace pm::testing {

// The names of the collections of database, sorted.
inline std::vector<std::string> CollectionNames(const std::string& uri, const std::string& database) {
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
      mongoc_client_new(uri.c_str()), &mongoc_client_destroy);
  std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)> d(
      mongoc_client_get_database(client.get(), database.c_str()), &mongoc_database_destroy);
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(d.get(), nullptr, &error);
  std::vector<std::string> out;
  if (names == nullptr) {
    ADD_FAILURE() << "list " << database << ": " << error.message;
    return out;
  }
  for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  std::sort(out.begin(), out.end());
  return out;
}

// Every intent of the log database: in `intents` (earlier versions) and in
// the collections of consecutive numbers, `intents_<n>`.
inline std::vector<db::Bson> AllIntents(const std::string& uri, const std::string& database) {
  std::vector<db::Bson> out;
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
      mongoc_client_new(uri.c_str()), &mongoc_client_destroy);
  for (const std::string& name : CollectionNames(uri, database)) {
    if (name != "intents" && !name.starts_with("intents_")) continue;
    std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)> c(
        mongoc_client_get_collection(client.get(), database.c_str(), name.c_str()),
        &mongoc_collection_destroy);
    db::Bson filter;
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr);
    const bson_t* doc = nullptr;
    std::vector<db::Bson> read;
    while (mongoc_cursor_next(cursor, &doc)) read.push_back(db::Bson::Copy(doc));
    bson_error_t error;
    const bool failed = mongoc_cursor_error(cursor, &error);
    mongoc_cursor_destroy(cursor);
    if (failed) {
      // A range the integrator dropped while it was read (it had walked all
      // of it): its intents are kept no longer, as if it were read after.
      const std::vector<std::string> now = CollectionNames(uri, database);
      if (std::find(now.begin(), now.end(), name) == now.end()) continue;
      ADD_FAILURE() << "find " << name << ": " << error.message;
    }
    for (db::Bson& d : read) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace pm::testing
