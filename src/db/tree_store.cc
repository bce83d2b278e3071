#include "db/tree_store.h"

#include <memory>

#include "base/names.h"
#include "db/bson_fields.h"
#include "db/tree_row_document.h"

namespace pm::db {
namespace {

// The owner of a bulk write of the C driver.
struct BulkFree {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
using BulkOperation = std::unique_ptr<mongoc_bulk_operation_t, BulkFree>;

}  // namespace

Status TreeStore::ReplaceAll(const std::vector<records::TreeJSON>& rows) const {
  PooledClient client = db_.Client();
  const Collection trees = db_.GetCollection(client, kTreesCollection);

  // The whole insert is prepared before anything is removed, so a row that
  // cannot be written leaves the old rows in place.
  Bson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", true);
  if (!mongoc_write_concern_is_acknowledged(mongoc_collection_get_write_concern(trees.get()))) {
    bson_t wc;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "writeConcern", &wc);
    BSON_APPEND_INT32(&wc, "w", 1);
    bson_append_document_end(opts.get(), &wc);
  }
  BulkOperation bulk(mongoc_collection_create_bulk_operation_with_opts(trees.get(), opts.get()));
  for (const records::TreeJSON& row : rows) {
    auto doc = ToDocument(row);
    if (!doc) return std::unexpected(std::move(doc.error()));
    bson_error_t error;
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc->get(), nullptr, &error)) {
      return InternalError(error.message);
    }
  }

  // Every row of every user goes. Dropping the collection does that in one
  // step whatever its size (a delete of all rows can be refused by a
  // database that turns it into one statement per row, as FerretDB on SQLite
  // does past a few hundred thousand rows); the insert creates it again.
  if (auto st = DropCollection(trees); !st) return st;
  if (rows.empty()) return {};  // the driver refuses an empty bulk write
  DriverReply reply;
  bson_error_t error;
  if (mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) == 0) {
    return std::unexpected(DriverError(error));
  }
  return {};
}

Result<std::vector<records::TreeJSON>> TreeStore::Read(const bson_t* filter) const {
  PooledClient client = db_.Client();
  const Collection trees = db_.GetCollection(client, kTreesCollection);
  Cursor cursor = Find(trees, filter, nullptr);
  std::vector<records::TreeJSON> rows;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) rows.push_back(TreeJSONFromDocument(doc));
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return rows;
}

Result<std::vector<records::TreeJSON>> TreeStore::ReadAll() const {
  Bson filter;
  AppendText(filter.get(), "user_id", kActingUser);
  return Read(filter.get());
}

Result<std::vector<records::TreeJSON>> TreeStore::ReadLeafs() const {
  // Null also matches an absent field, and every interior row has left.
  Bson filter;
  AppendText(filter.get(), "user_id", kActingUser);
  BSON_APPEND_NULL(filter.get(), "left");
  BSON_APPEND_NULL(filter.get(), "right");
  return Read(filter.get());
}

Status TreeStore::Clear() const {
  PooledClient client = db_.Client();
  const Collection trees = db_.GetCollection(client, kTreesCollection);
  return DropCollection(trees);
}

}  // namespace pm::db
