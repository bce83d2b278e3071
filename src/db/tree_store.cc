#include "db/tree_store.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/names.h"
#include "db/bson_fields.h"
#include "db/reply_blocks.h"
#include "db/tree_row_document.h"
#include "metrics/metrics.h"

namespace pm::db {
namespace {

// Tries of a read of "trees" that another client changed under it.
constexpr int kReadTries = 5;

// Tries of a tree write whose connection was lost.
constexpr int kWriteTries = 3;

// The owner of a bulk write of the C driver.
struct BulkFree {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
using BulkOperation = std::unique_ptr<mongoc_bulk_operation_t, BulkFree>;

// A failed step of a read or write of "trees": the error to give, and the
// driver's own when it came from the driver (the retries decide by it).
struct Failure {
  Error error;
  std::optional<DriverFailure> driver;
};

template <typename T>
using Attempt = std::expected<T, Failure>;

std::unexpected<Failure> FromDriver(DriverFailure f) {
  Error error = DriverError(f);
  return std::unexpected(Failure{std::move(error), std::move(f)});
}

std::unexpected<Failure> FromDriver(const bson_error_t& e) { return FromDriver(FailureOf(e)); }

// Whether a failure says that another client of the database dropped "trees"
// under the operation: its cursor was killed (CursorNotFound 43,
// QueryPlanKilled 175, CursorKilled 237), or the collection's table went
// between FerretDB's look-up of it and its statement ("no such table" on
// SQLite, SQLSTATE 42P01 on PostgreSQL).
bool DroppedUnder(const Failure& f) {
  if (!f.driver) return false;
  const DriverFailure& e = *f.driver;
  if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION) return false;
  const std::string_view message(e.message);
  return e.code == 43 || e.code == 175 || e.code == 237 ||
         message.find("no such table") != std::string_view::npos ||
         message.find("42P01") != std::string_view::npos;
}

bool ConnectionLost(const Failure& f) {
  return f.driver && f.driver->domain == MONGOC_ERROR_STREAM;
}

// One read of the rows matching filter, in the database's natural order,
// each row handed over as it comes.
template <typename Row, Row (*FromDocument)(const bson_t*)>
Attempt<void> ReadOnce(const Database& db, const bson_t* filter, const bson_t* opts,
                       const std::function<void(Row&)>& each) {
  PooledClient client = db.LongReadClient();
  const Collection trees = db.GetCollection(client, kTreesCollection);
  Cursor cursor = Find(trees, filter, opts);
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    Row row = FromDocument(doc);
    each(row);
  }
  if (auto st = cursor.DriverStatus(); !st) return FromDriver(st.error());
  return {};
}

// The rows of one bulk write. A tree's rows go in ordered writes of this
// many, one after another: the driver's buffer of one write (up to 2 MiB) is
// then a kept block (db/reply_blocks.h) that the next write fills again,
// where a single write of a million data points' rows would fill hundreds of
// megabytes of fresh pages.
constexpr size_t kRowsPerWrite = 8192;

// The removal and insert of ReplaceAllOnce, with the driver's error as it
// came.
Attempt<void> ReplaceOnce(const Database& db, const RowSource& rows) {
  PooledClient client = db.Client();
  const Collection trees = db.GetCollection(client, kTreesCollection);

  Bson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", true);
  if (!mongoc_write_concern_is_acknowledged(mongoc_collection_get_write_concern(trees.get()))) {
    bson_t wc;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "writeConcern", &wc);
    BSON_APPEND_INT32(&wc, "w", 1);
    bson_append_document_end(opts.get(), &wc);
  }
  // The rows are made here, with their _ids, from a few fixed keys and hashes:
  // the driver's checks of keys and UTF-8 would find nothing, and its own
  // _ids cost a system call each (a fork check).
  Bson insert_opts;
  BSON_APPEND_BOOL(insert_opts.get(), "validate", false);
  const BlocksKept blocks;
  metrics::Metrics& metrics = metrics::Process();
  RowIds ids;
  Bson doc;
  BulkOperation bulk;
  size_t in_bulk = 0;
  bool dropped = false;
  std::optional<Failure> failed;

  // Every row of every user goes. Dropping the collection does that in one
  // step whatever its size (a delete of all rows can be refused by a
  // database that turns it into one statement per row, as FerretDB on SQLite
  // does past a few hundred thousand rows); the insert creates it again.
  const auto drop = [&] {
    dropped = true;
    if (auto st = DropCollectionOrDriverError(trees); !st) {
      failed = FromDriver(st.error()).error();
      return false;
    }
    return true;
  };
  const auto write = [&] {
    metrics.CountDbCall(metrics::DbCall::kBulkWrite);
    DriverReply reply;
    bson_error_t error;
    const bool ok = mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) != 0;
    bulk.reset();
    if (!ok) {
      metrics.CountDbError(metrics::DbCall::kBulkWrite, DriverError(error).code);
      failed = FromDriver(error).error();
      return false;
    }
    metrics.CountTreeRowsWritten(std::exchange(in_bulk, 0));
    return true;
  };
  // The first write is prepared in full before anything is removed, so a
  // row of it that cannot be written leaves the old rows in place.
  rows([&](const records::TreeRowView& row) {
    if (!bulk) {
      bulk.reset(mongoc_collection_create_bulk_operation_with_opts(trees.get(), opts.get()));
    }
    if (!WriteDocument(doc.get(), ids.Next(), row)) {
      failed = Failure{InternalError("tree row does not fit in a document").error(), std::nullopt};
      return false;
    }
    bson_error_t error;
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc.get(), insert_opts.get(),
                                                &error)) {
      failed = FromDriver(error).error();
      return false;
    }
    if (++in_bulk < kRowsPerWrite) return true;
    return (dropped || drop()) && write();
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!dropped && !drop()) return std::unexpected(std::move(*failed));
  // The driver refuses an empty bulk write.
  if (in_bulk > 0 && !write()) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

namespace {

RowSource RowsOf(const std::vector<records::TreeJSON>& rows) {
  return [&rows](const RowVisitor& visit) {
    for (const records::TreeJSON& row : rows) {
      if (!visit(records::TreeRowView(row))) return;
    }
  };
}

}  // namespace

Status TreeStore::ReplaceAllOnce(const std::vector<records::TreeJSON>& rows) const {
  if (auto written = ReplaceOnce(db_, RowsOf(rows)); !written) {
    return std::unexpected(std::move(written.error().error));
  }
  return {};
}

Status TreeStore::ReplaceAll(const std::vector<records::TreeJSON>& rows) const {
  return ReplaceAll(RowsOf(rows));
}

Status TreeStore::ReplaceAll(const RowSource& rows) const {
  Attempt<void> written = ReplaceOnce(db_, rows);
  for (int tries = 1; !written && ConnectionLost(written.error()) && tries < kWriteTries;
       ++tries) {
    written = ReplaceOnce(db_, rows);
  }
  if (!written && !DroppedUnder(written.error())) {
    return std::unexpected(std::move(written.error().error));
  }
  return {};
}

template <typename Row, Row (*FromDocument)(const bson_t*)>
Status TreeStore::Read(const bson_t* filter, const bson_t* opts,
                       const std::function<void(Row&)>& each,
                       const std::function<void()>& restart) const {
  Attempt<void> read = ReadOnce<Row, FromDocument>(db_, filter, opts, each);
  for (int tries = 1; !read && DroppedUnder(read.error()) && tries < kReadTries; ++tries) {
    restart();
    read = ReadOnce<Row, FromDocument>(db_, filter, opts, each);
  }
  if (read) return {};
  Failure& failed = read.error();
  if (DroppedUnder(failed)) return NotFoundError(std::move(failed.error.message));
  return std::unexpected(std::move(failed.error));
}

Result<std::vector<records::TreeJSON>> TreeStore::ReadRows(const bson_t* filter) const {
  std::vector<records::TreeJSON> rows;
  Status read = Read<records::TreeJSON, TreeJSONFromDocument>(
      filter, nullptr, [&rows](records::TreeJSON& row) { rows.push_back(std::move(row)); },
      [&rows] { rows.clear(); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

namespace {

Bson ActingUsersRows() {
  Bson filter;
  AppendText(filter.get(), "user_id", kActingUser);
  return filter;
}

}  // namespace

Result<std::vector<records::PlacedTreeJSON>> TreeStore::ReadAll() const {
  const Bson filter = ActingUsersRows();
  std::vector<records::PlacedTreeJSON> rows;
  Status read = Read<records::PlacedTreeJSON, PlacedTreeJSONFromDocument>(
      filter.get(), nullptr,
      [&rows](records::PlacedTreeJSON& row) { rows.push_back(std::move(row)); },
      [&rows] { rows.clear(); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

Status TreeStore::ReadAll(const std::function<void(records::StoredRow&)>& each,
                          const std::function<void()>& restart) const {
  const Bson filter = ActingUsersRows();
  // The compact form has no user id (the filter names the user), so the
  // database need not send it: about an eighth of the bytes of the rows.
  Bson opts;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "user_id", 0);
  bson_append_document_end(opts.get(), &projection);
  return Read<records::StoredRow, StoredRowFromDocument>(filter.get(), opts.get(), each, restart);
}

Result<std::vector<records::TreeJSON>> TreeStore::ReadLeafs() const {
  // Null also matches an absent field, and every interior row has left.
  Bson filter = ActingUsersRows();
  BSON_APPEND_NULL(filter.get(), "left");
  BSON_APPEND_NULL(filter.get(), "right");
  return ReadRows(filter.get());
}

Status TreeStore::Clear() const {
  PooledClient client = db_.Client();
  const Collection trees = db_.GetCollection(client, kTreesCollection);
  return DropCollection(trees);
}

}  // namespace pm::db
