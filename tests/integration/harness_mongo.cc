/*
 * Lets a test read and write the database directly through the MongoDB C driver. Filters, options
 * and documents arrive as extended JSON text, are parsed to BSON and go to the driver through a
 * collection handle made for that one call. One client, made in the constructor, serves every
 * operation of an object; without it they return their failure value at once. Parse and driver
 * errors are recorded as non-fatal test failures, so a test fails even when it ignores the
 * returned value.
 */
#include <cstring>
#include <mutex>

#include "harness.h"
#include "harness_internal.h"

namespace pm::testing {

// Must run before any other driver call. Concurrent first callers wait in call_once until the log
// handler is in place too.
void EnsureMongocInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // FerretDB has no endSessions; the driver warns about it whenever a
    // client closes and carries on. Everything else is logged as usual.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          // Only the text is matched, so a message with this word is dropped whatever its level or
          // domain.
          if (std::strstr(message, "endSessions") != nullptr) return;
          mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  });
}

namespace {

// The length is passed to the parser, so the view need not end in a NUL. `what` only labels the
// failure.
std::optional<pm::db::Bson> ParseJson(std::string_view json, std::string_view what) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) {
    ADD_FAILURE() << "not valid extended JSON (" << what << "): " << error.message << "\n  "
                  << json;
    return std::nullopt;
  }
  return pm::db::Bson(doc);
}

}  // namespace

// Canonical form keeps the BSON types visible: an int32 of 5 prints as {"$numberInt": "5"}, an
// int64 of 5 as {"$numberLong": "5"}.
std::string ToJson(const bson_t* doc) {
  if (doc == nullptr) return "null";
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc, &len);
  if (text == nullptr) return "<not representable as JSON>";
  std::string out(text, len);
  // The text was allocated by libbson, so it goes back through bson_free, after `out` has its
  // copy.
  bson_free(text);
  return out;
}

MongoDirect::MongoDirect(std::string uri, std::string database)
    : uri_(std::move(uri)), database_(std::move(database)) {
  EnsureMongocInit();
  // This only parses the URI and does not connect; an unreachable server shows up at the first
  // operation.
  client_.reset(mongoc_client_new(uri_.c_str()));
  if (!client_) {
    ADD_FAILURE() << "MongoDirect: not a valid MongoDB URI: " << uri_;
    return;
  }
  mongoc_client_set_error_api(client_.get(), MONGOC_ERROR_API_VERSION_2);
}

MongoDirect::~MongoDirect() = default;

bool MongoDirect::InsertJson(std::string_view collection, std::string_view extended_json) {
  if (!client_) return false;
  auto doc = ParseJson(extended_json, "InsertJson");
  if (!doc) return false;
  // The driver takes a NUL-terminated name, which a string_view does not promise.
  std::string name(collection);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client_.get(), database_.c_str(), name.c_str()));
  // Acknowledged (the default write concern) and without the driver's own
  // key checks.
  pm::db::Bson opts(BCON_NEW("validate", BCON_BOOL(false)));
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc->get(), opts.get(), nullptr, &error)) {
    ADD_FAILURE() << "insert into pm." << name << " failed (code " << error.code
                  << "): " << error.message << "\n  " << extended_json;
    return false;
  }
  return true;
}

// An empty result can mean no match or a failure; the recorded failure tells them apart. If the
// cursor breaks midway, the documents read so far are still returned.
std::vector<pm::db::Bson> MongoDirect::Find(std::string_view collection,
                                            std::string_view filter_json,
                                            std::string_view opts_json) {
  std::vector<pm::db::Bson> out;
  if (!client_) return out;
  auto filter = ParseJson(filter_json, "Find filter");
  auto opts = ParseJson(opts_json, "Find options");
  if (!filter || !opts) return out;
  std::string name(collection);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client_.get(), database_.c_str(), name.c_str()));
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
      mongoc_collection_find_with_opts(coll.get(), filter->get(), opts->get(), nullptr));
  // The cursor owns `doc` and may reuse it at the next step, so each document is copied.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(pm::db::Bson::Copy(doc));
  bson_error_t error;
  // mongoc_cursor_next gives false both at the end and on an error; only this check separates the
  // two.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    ADD_FAILURE() << "find in pm." << name << " failed (code " << error.code
                  << "): " << error.message;
  }
  return out;
}

// Gives -1 on failure, so 0 really means that no document matches.
int64_t MongoDirect::Count(std::string_view collection, std::string_view filter_json) {
  if (!client_) return -1;
  auto filter = ParseJson(filter_json, "Count filter");
  if (!filter) return -1;
  std::string name(collection);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client_.get(), database_.c_str(), name.c_str()));
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll.get(), filter->get(), nullptr, nullptr,
                                                nullptr, &error);
  if (n < 0) {
    ADD_FAILURE() << "count in pm." << name << " failed (code " << error.code
                  << "): " << error.message;
  }
  return n;
}

bool MongoDirect::DropDatabase() {
  if (!client_) return false;
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> database(
      mongoc_client_get_database(client_.get(), database_.c_str()));
  bson_error_t error;
  if (!mongoc_database_drop_with_opts(database.get(), nullptr, &error)) {
    ADD_FAILURE() << "dropping database pm failed (code " << error.code
                  << "): " << error.message;
    return false;
  }
  return true;
}

}  // namespace pm::testing
