// RAII owners for the MongoDB C driver's handles, and the few operations the
// service performs, each giving a Result instead of a bson_error_t out-param.
// A client is popped from the pool for one operation (or one request) and
// pushed back when its owner goes out of scope.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/bson.h"
#include "metrics/metrics.h"

namespace pm::db {

// The Error for a failed driver call: unavailable when no server could be
// reached or the connection failed, internal for anything else.
[[nodiscard]] Error DriverError(const bson_error_t& e);

// The driver's own failure, for the few callers that decide by its domain
// and code (the tree store's retries); everyone else takes a Status.
struct DriverFailure {
  uint32_t domain = 0;  // MONGOC_ERROR_STREAM for a lost connection, ...
  uint32_t code = 0;
  std::string message;
};

[[nodiscard]] DriverFailure FailureOf(const bson_error_t& e);
[[nodiscard]] Error DriverError(const DriverFailure& f);

template <typename T>
using DriverResult = std::expected<T, DriverFailure>;

class ClientPool;

// One client taken from the pool; pushed back on destruction. The clients
// taken are counted in the process's metrics.
class PooledClient {
 public:
  PooledClient(mongoc_client_pool_t* pool, mongoc_client_t* client) : pool_(pool), client_(client) {
    if (client_ != nullptr) metrics::Process().PoolClientTaken();
  }
  ~PooledClient() {
    if (client_ == nullptr) return;
    mongoc_client_pool_push(pool_, client_);
    metrics::Process().PoolClientReturned();
  }
  PooledClient(PooledClient&& o) noexcept : pool_(o.pool_), client_(o.client_) { o.client_ = nullptr; }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  PooledClient& operator=(PooledClient&&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

class Collection {
 public:
  // The collection `name` of the database `database`, through client.
  Collection(const PooledClient& client, const std::string& database, std::string_view name);
  mongoc_collection_t* get() const { return coll_.get(); }
  // The socket time-out of its client: a stream failure that comes well
  // before it is no time-out but a connection the database closed.
  int32_t socket_timeout_ms() const { return socket_timeout_ms_; }

 private:
  struct Deleter {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
  };
  std::unique_ptr<mongoc_collection_t, Deleter> coll_;
  int32_t socket_timeout_ms_;
};

// Operations that meet a connection the database closed (a restart of the
// database leaves every pooled connection so, and the driver learns it only
// at its next use) are tried once more, where that cannot apply a write
// twice: reads (a find until its first document, a count), and inserts of
// documents that carry their _id, where a duplicate key met by the second
// try is the first try's own write when the document stored under that _id
// is the one sent. The second try runs on the same client, which the
// driver has made open a new connection. A time-out is never tried again:
// the second try would wait as long (docs/reliability.md).

// A cursor over query results. Next() hands out documents owned by the
// cursor, valid until the following call.
//
// With adapt_batches, each later batch asks for as many documents as fit in
// kTargetReplyBytes at the size of the largest document seen so far (at
// least one), and never for more than have been read before it. The driver
// keeps, for each pooled connection, a read buffer as large as the largest
// reply it has read and never shrinks it, so replies of 16 MiB and more
// would stay resident per connection for good. The sizes seen say nothing of
// the documents to come: sized by a small first document alone, the next
// reply took every large one after it. Growing no faster than the reads
// before it (at most doubling what was read), a batch asks for many
// documents only after as many came, and shrinks at the first larger one.
//
// A first batch that meets a closed connection is asked for once more
// (above); a later one is not, since its cursor went with the connection.
class Cursor {
 public:
  static constexpr int64_t kTargetReplyBytes = 1 << 20;

  Cursor(mongoc_cursor_t* c, bool adapt_batches, int32_t socket_timeout_ms);
  bool Next(const bson_t** doc) {
    if (!first_asked_) return FirstNext(doc);
    if (!mongoc_cursor_next(cursor_.get(), doc)) {
      CountFailure();
      return false;
    }
    if (adapt_batches_) AdaptBatchSize((*doc)->len);
    return true;
  }
  // The error that ended the iteration, if any.
  [[nodiscard]] pm::Status Status() const;
  [[nodiscard]] DriverResult<void> DriverStatus() const;

 private:
  bool FirstNext(const bson_t** doc);
  void AdaptBatchSize(uint32_t document_bytes);
  // At the end of the iteration: a failed find counts once in the metrics.
  void CountFailure();

  // A cursor counts as a read in progress for the reply blocks the driver
  // keeps (db/reply_blocks.h), which go when the last read ends.
  struct Deleter {
    void operator()(mongoc_cursor_t* c) const;
  };
  std::unique_ptr<mongoc_cursor_t, Deleter> cursor_;
  bool adapt_batches_;
  int32_t socket_timeout_ms_;
  bool first_asked_ = false;
  uint32_t largest_document_ = 0;
  uint64_t read_ = 0;        // documents handed out
  uint32_t batch_size_ = 0;  // 0: not set by the cursor yet
  bool failure_counted_ = false;
};

// The database handle: the driver's thread-safe client pools and the
// database name. Made once at start-up, shared read-only by every request and
// the nightly purge, never closed.
//
// Two pools, the same but for their socket time-out: a read of every data
// point or of every tree row takes minutes in all at a million data points
// (about 0.2 ms per point on FerretDB's embedded SQLite backend), and a
// database may gather much of it before its first reply (FerretDB does for
// a sorted read), while every other operation keeps the time-out of the URI.
class Database {
 public:
  Database(mongoc_client_pool_t* pool, mongoc_client_pool_t* long_read_pool, std::string name)
      : pool_(pool), long_read_pool_(long_read_pool), name_(std::move(name)) {}
  ~Database() {
    mongoc_client_pool_destroy(long_read_pool_);
    mongoc_client_pool_destroy(pool_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  [[nodiscard]] PooledClient Client() const { return PooledClient(pool_, mongoc_client_pool_pop(pool_)); }
  // A client for a read whose time grows with the number of data points.
  [[nodiscard]] PooledClient LongReadClient() const {
    return PooledClient(long_read_pool_, mongoc_client_pool_pop(long_read_pool_));
  }
  [[nodiscard]] Collection GetCollection(const PooledClient& client, std::string_view name) const;

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_pool_t* long_read_pool_;
  std::string name_;
};

// Acknowledged single-document insert. Key checks of the driver are skipped
// when check_keys is false, so the database alone decides which keys it takes.
// A duplicate key is already exists.
[[nodiscard]] Status InsertOne(const Collection& c, const bson_t* doc, bool check_keys);

// Acknowledged ordered insert of docs, with the driver's key checks: the
// first failure stops it. inserted gives how many of the first docs landed
// (on a failure the ones after it did not; a failure of the connection may
// hide some that did). A duplicate key is already exists.
[[nodiscard]] Status InsertMany(const Collection& c, const std::vector<Bson>& docs,
                                int64_t& inserted);

// Acknowledged insert of docs (the driver's key checks skipped unless
// check_keys, as InsertOne), in their order: every doc is tried whatever
// happens to the others (after a refused one the rest are inserted again),
// and each gets its own
// outcome, in order: success, already exists on a duplicate key, or its own
// write error. A failure of the call as a whole (the connection) gives every
// doc that failure, though some may have landed unseen.
[[nodiscard]] std::vector<Status> InsertEach(const Collection& c, const std::vector<Bson>& docs,
                                             bool check_keys);

// Replaces the first document matching filter; not found when none matched,
// already exists on a duplicate key.
[[nodiscard]] Status ReplaceOne(const Collection& c, const bson_t* filter,
                                const bson_t* replacement, bool check_keys);

// Applies update to the first document matching filter; gives how many it
// matched (an upserted one counts). With upsert, a filter that matches
// nothing inserts, and a duplicate key (the _id exists but did not match)
// is already exists.
[[nodiscard]] Result<int64_t> UpdateOne(const Collection& c, const bson_t* filter,
                                        const bson_t* update, bool upsert);

// Removes the first document matching filter; not found when none matched.
[[nodiscard]] Status DeleteOne(const Collection& c, const bson_t* filter);

// Removes every document matching filter; gives how many it removed.
[[nodiscard]] Result<int64_t> DeleteMany(const Collection& c, const bson_t* filter);

[[nodiscard]] Result<int64_t> CountDocuments(const Collection& c, const bson_t* filter);

// Reads that are not single-batch adapt their later batches to the size of
// their documents (Cursor). The first batch is what opts say: callers that
// may meet large documents ask for a small one.
[[nodiscard]] Cursor Find(const Collection& c, const bson_t* filter, const bson_t* opts);

// Every call below counts in the process's metrics (pm_db_calls_total), and
// a failure of the driver or the server by the kind of its error
// (pm_db_errors_total); a write that matched nothing is no failure there.

// Drops the collection; a missing collection counts as success.
[[nodiscard]] Status DropCollection(const Collection& c);
[[nodiscard]] DriverResult<void> DropCollectionOrDriverError(const Collection& c);

[[nodiscard]] Status DropDatabase(const Database& db);

// The names of the collections of database whose names begin with prefix
// (counted as a find).
[[nodiscard]] Result<std::vector<std::string>> CollectionNames(const PooledClient& client,
                                                               const std::string& database,
                                                               std::string_view prefix);

// True when reply and error describe a duplicate-key failure: a write error
// with code 11000, 11001 or 12582, or 16460 with " E11000 " in its message;
// a reply listing several write errors counts only when every one is such.
[[nodiscard]] bool IsDuplicateKey(const bson_t* reply, const bson_error_t& error);

}  // namespace pm::db
