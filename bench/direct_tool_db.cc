// pm-direct-tool's database commands: each route's database work through a
// libmongoc client pool, the bulk load and the reset.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/tree_row_document.h"
#include "merkle/content.h"
#include "merkle/storage.h"
#include "merkle/tree.h"
#include "output/line_sink.h"
#include "db/data_point_document.h"
#include "records/data_point.h"

#include "direct_tool.h"

namespace pm::bench {
namespace {

// CmdReset drops both collections in this database, and the operations below read and write them.
// kActingUser must stay equal to the user_id inside kTypicalPoint: the count, list and tree reads
// filter on it, so with a different value they would match none of the loaded points and count as
// errors.
constexpr const char* kDbName = "pm";
constexpr const char* kPoints = "dataPoints";
constexpr const char* kTrees = "trees";
constexpr const char* kActingUser = "test_id";

// The same shape as the create body the HTTP benchmark posts (bench/wrk/post.lua).
constexpr const char* kTypicalPoint =
    R"({"header":{"id":"bench-post",)"
    R"("creation_date_time":"2018-05-01T10:00:00.123+02:00",)"
    R"("schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},)"
    R"("acquisition_provenance":{"source_name":"wristband","source_creation_date_time":"2018-05-01T09:59:58+02:00","modality":"sensed"},)"
    R"("user_id":"test_id","additional_properties":{"sequence_id":42,"delete":0}},)"
    R"("body":{"heart_rate":{"value":72,"unit":"beats/min"},"effective_time_frame":{"date_time":"2018-05-01T10:00:00+02:00"},"temporal_relationship_to_physical_activity":"at rest","tags":["a","b",1.5,true,null]}})";

// BuildTree has to give NewTree somewhere to write its lines; they end here, so a tree benchmark
// spends no time on output.
class NullSink : public pm::output::LineSink {
 public:
  void Write(std::string_view) override {}
};

// Clients must be back in the pool before it is destroyed. The commands keep to this by declaring
// their Client after the PoolPtr, or by joining the worker threads that own the clients first.
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;

// Ends the process through Die on a bad URI or a pool that cannot be made, so callers need not
// test the result for null.
PoolPtr MakePool(const std::string& uri_text, int size) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) Die(std::string("bad URI: ") + error.message);
  // A maxPoolSize in the URI wins; otherwise the pool takes the larger of size and 100, so 8
  // workers give 100 and 250 workers give 250. Popping from an exhausted pool blocks, and a worker
  // keeps its client until it ends, hence the need for at least one client per worker.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_MAXPOOLSIZE)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, std::max(size, 100));
  }
  // Ten minutes, and unlike the pool size this replaces a value given in the URI. A slow read or
  // bulk write over a large collection may leave the socket quiet for a long time.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 600000);
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  // The pool keeps its own copy of the URI, so this one can go whether or not the pool was made.
  mongoc_uri_destroy(uri);
  if (pool == nullptr) Die(std::string("cannot make a pool: ") + error.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return PoolPtr(pool);
}

// A client popped for the life of one worker, and its collection.
struct Client {
  explicit Client(mongoc_client_pool_t* p) : pool(p), client(mongoc_client_pool_pop(p)) {
    coll = mongoc_client_get_collection(client, kDbName, kPoints);
  }
  ~Client() {
    // The collection handle belongs to the client and has to go first: once pushed back, the
    // client may be popped by another thread.
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  // A copy would destroy the collection twice and push the same client twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongoc_client_pool_t* pool;
  mongoc_client_t* client;
  mongoc_collection_t* coll;
};

// Binding the JSON is done once per command, before any timing starts; the operations then copy
// the bound point instead of parsing it again.
pm::records::DataPoint Template() {
  auto dp = pm::records::BindDataPoint(kTypicalPoint);
  if (!dp) Die("the template data point does not bind: " + dp.error().message);
  return std::move(*dp);
}

// The document of data point i of a bulk load: distinct header ids, creation
// times one second apart (so the tree's order is the load order) and sequence
// numbers.
pm::db::Bson LoadDocument(const pm::records::DataPoint& tmpl, long long i) {
  pm::records::DataPoint dp = tmpl;
  dp.ID = pm::db::NewObjectId();
  dp.Header.ID = "bench-" + std::to_string(i);
  // Point 0 is created at 1500000000000 ms and point 90 at 1500000090000 ms. BuildTree sorts on
  // this time, so points loaded with the same i tie and fall back to their ObjectIds.
  dp.Header.CreationDateTime = pm::Instant::FromUnixMillis(1500000000000LL + i * 1000, 0);
  dp.Header.AdditionalProperties.SequenceID = i;
  auto doc = pm::db::ToDocument(dp);
  if (!doc) Die("ToDocument failed: " + doc.error().message);
  return std::move(*doc);
}

// Dropping a collection that does not exist counts as success, so a reset works on an empty
// database. That case is told apart by the server's message text; any other failure ends the
// process.
void Drop(mongoc_client_t* client, const char* name) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, kDbName, name);
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(c, nullptr, &error) &&
      std::strstr(error.message, "ns not found") == nullptr) {
    mongoc_collection_destroy(c);
    Die(std::string("drop ") + name + ": " + error.message);
  }
  mongoc_collection_destroy(c);
}

// --- the operations behind the routes --------------------------------------------

bool DoCreate(Client& c, const pm::records::DataPoint& tmpl) {
  // The template is shared by all workers, so each call changes a copy. A new ObjectId is all that
  // differs between inserts: the header id stays bench-post, and a create run leaves many
  // documents under that one id.
  pm::records::DataPoint dp = tmpl;
  dp.ID = pm::db::NewObjectId();
  auto doc = pm::db::ToDocument(dp);
  if (!doc) return false;
  bson_error_t error;
  return mongoc_collection_insert_one(c.coll, doc->get(), nullptr, nullptr, &error);
}

// Finding nothing is a failure here, so the data must be loaded before a count run, or each
// operation is reported as an error.
bool DoCount(Client& c) {
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&filter, "header.user_id", kActingUser);
  bson_error_t error;
  // The driver gives -1 on failure, so the single test n > 0 covers both an error and an empty
  // result.
  const int64_t n =
      mongoc_collection_count_documents(c.coll, &filter, nullptr, nullptr, nullptr, &error);
  bson_destroy(&filter);
  return n > 0;
}

// Takes two round trips when the id exists, a count and then a find of one document, and stops
// after the count when it does not.
bool DoGet(Client& c, const std::string& id) {
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&filter, "header.id", id.c_str());
  bson_error_t error;
  const int64_t n =
      mongoc_collection_count_documents(c.coll, &filter, nullptr, nullptr, nullptr, &error);
  bool ok = n > 0;
  if (ok) {
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_INT64(&opts, "limit", 1);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.coll, &filter, &opts, nullptr);
    const bson_t* doc = nullptr;
    // The document lives in the cursor's memory, so the field has to be looked up before the
    // cursor is destroyed.
    ok = mongoc_cursor_next(cur, &doc);
    if (ok) ok = bson_has_field(doc, "header");
    mongoc_cursor_destroy(cur);
    bson_destroy(&opts);
  }
  bson_destroy(&filter);
  return ok;
}

// Adding up the lengths makes the loop walk the cursor to its end, so all batches are fetched, and
// shows whether anything came back at all.
bool DoList(Client& c, long long limit) {
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&filter, "header.user_id", kActingUser);
  bson_t opts = BSON_INITIALIZER;
  // MongoDB takes a limit of 0 as no limit, so --limit 0 reads all of the user's points.
  BSON_APPEND_INT64(&opts, "limit", limit);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.coll, &filter, &opts, nullptr);
  const bson_t* doc = nullptr;
  size_t bytes = 0;
  while (mongoc_cursor_next(cur, &doc)) bytes += doc->len;
  bson_error_t error;
  // mongoc_cursor_next gives false both at the end and on an error; only this call tells them
  // apart.
  const bool ok = !mongoc_cursor_error(cur, &error) && bytes > 0;
  mongoc_cursor_destroy(cur);
  bson_destroy(&opts);
  bson_destroy(&filter);
  return ok;
}

// Reads every data point of the acting user as tree storage does (the same
// projection, in the database's natural order, ordered here by creation time
// and _id) and builds the tree over them; gives the tree, none on failure.
// The bench's documents all have a date and an ObjectId.
std::optional<pm::merkle::MerkleTree> BuildTree(Client& c) {
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&filter, "header.user_id", kActingUser);
  bson_t opts = BSON_INITIALIZER;
  bson_t proj;
  // Until the matching append_document_end, proj writes into the buffer of opts, so nothing else
  // may be appended to opts in between.
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "projection", &proj);
  BSON_APPEND_INT32(&proj, "_id", 1);
  BSON_APPEND_INT32(&proj, "header.id", 1);
  BSON_APPEND_INT32(&proj, "header.additional_properties.sequence_id", 1);
  BSON_APPEND_INT32(&proj, "header.creation_date_time", 1);
  bson_append_document_end(&opts, &proj);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.coll, &filter, &opts, nullptr);
  // The sort keys stand beside the tree's data point because the tree content itself is not given
  // the creation time or the ObjectId here.
  struct Placed {
    int64_t created = 0;
    std::string oid;
    pm::merkle::M_DataPoint m;
  };
  std::vector<Placed> points;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cur, &doc)) {
    Placed p;
    // Finding a descendant moves the iterator forward, so it is set to the start of the document
    // again before each lookup. That way the order of the fields in the document does not matter.
    bson_iter_t it, d;
    if (bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, "header.id", &d) &&
        BSON_ITER_HOLDS_UTF8(&d)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&d, &len);
      // Copied, since the string is valid only until the cursor moves on.
      p.m.Header.ID.assign(s, len);
    }
    if (bson_iter_init(&it, doc) &&
        bson_iter_find_descendant(&it, "header.additional_properties.sequence_id", &d)) {
      // Reads any numeric BSON type, so it does not matter whether the number was stored as 32 or
      // 64 bits.
      p.m.Header.AdditionalProperties.SequenceID = bson_iter_as_int64(&d);
    }
    if (bson_iter_init(&it, doc) && bson_iter_find_descendant(&it, "header.creation_date_time", &d) &&
        BSON_ITER_HOLDS_DATE_TIME(&d)) {
      p.created = bson_iter_date_time(&d);
    }
    if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
      // The raw 12 bytes, not hex. std::string compares them as unsigned bytes, which is the order
      // of ObjectIds.
      p.oid.assign(reinterpret_cast<const char*>(bson_iter_oid(&it)->bytes), 12);
    }
    points.push_back(std::move(p));
  }
  bson_error_t error;
  // Without this check a read cut off halfway would yield a tree over part of the points, with a
  // plausible but different root.
  const bool failed = mongoc_cursor_error(cur, &error);
  mongoc_cursor_destroy(cur);
  bson_destroy(&opts);
  bson_destroy(&filter);
  if (failed || points.empty()) return std::nullopt;
  // The order of the leaves decides the root, so it must not depend on the order of the read.
  // Points at 1000, 2000 and 2000 ms come out with the first in front and the other two by
  // ObjectId.
  std::sort(points.begin(), points.end(), [](const Placed& a, const Placed& b) {
    return a.created != b.created ? a.created < b.created : a.oid < b.oid;
  });
  std::vector<pm::merkle::Content> cs;
  cs.reserve(points.size());
  for (Placed& p : points) cs.emplace_back(std::move(p.m));
  points = {};
  NullSink sink;
  pm::output::LineBatch out(sink);
  auto tree = pm::merkle::NewTree(std::move(cs), out);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// The acting user's stored tree rows, read in the database's natural order as
// a hash query reads them beside the data points; false when the read failed
// or found no rows.
bool DoRows(Client& c) {
  // The Client's own collection is the data points, so the tree rows need a handle of their own.
  // Their owner is the top-level user_id, not header.user_id.
  mongoc_collection_t* trees = mongoc_client_get_collection(c.client, kDbName, kTrees);
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&filter, "user_id", kActingUser);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(trees, &filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  size_t rows = 0;
  while (mongoc_cursor_next(cur, &doc)) ++rows;
  bson_error_t error;
  const bool ok = !mongoc_cursor_error(cur, &error) && rows > 0;
  mongoc_cursor_destroy(cur);
  bson_destroy(&filter);
  mongoc_collection_destroy(trees);
  return ok;
}

// The root of the tree over the stored data points, empty on failure.
std::string DoTree(Client& c) {
  // The root is raw bytes; CmdRoot turns it into hex, while CmdRun just tests it for emptiness.
  auto tree = BuildTree(c);
  return tree ? tree->MerkleRoot() : std::string();
}

// A rebuild's database work: the tree as DoTree makes it, then its rows
// replace the stored ones (drop, then one ordered bulk insert in row order).
bool DoRebuild(Client& c) {
  // The tree is built and its rows are all queued before the drop, so a failure up to there leaves
  // the stored rows as they were. After the drop a failed insert is not undone.
  auto tree = BuildTree(c);
  if (!tree) return false;
  mongoc_collection_t* trees = mongoc_client_get_collection(c.client, kDbName, kTrees);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "ordered", true);
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(trees, &opts);
  bson_destroy(&opts);
  bool ok = true;
  for (const pm::merkle::TreeJSON& row : pm::merkle::Serialize(*tree)) {
    auto doc = pm::db::ToDocument(row);
    bson_error_t error;
    // Queues the row in the client; nothing reaches the server until the bulk is executed.
    if (!doc || !mongoc_bulk_operation_insert_with_opts(bulk, doc->get(), nullptr, &error)) {
      ok = false;
      break;
    }
  }
  bson_error_t error;
  // Removes the whole collection, not just the acting user's rows. A collection that is not there
  // yet is fine, as on the first rebuild.
  if (ok) ok = mongoc_collection_drop_with_opts(trees, nullptr, &error) ||
               std::strstr(error.message, "ns not found") != nullptr;
  if (ok) {
    bson_t reply;
    // Zero means failure. The reply is set in either case and so is destroyed in both.
    ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
    bson_destroy(&reply);
  }
  mongoc_bulk_operation_destroy(bulk);
  mongoc_collection_destroy(trees);
  return ok;
}

// Two lower-case digits per byte: 0xAF gives 10 and 15, hence "af". The loop variable is unsigned
// because a negative char would index outside the digits.
std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace

int CmdReset(const Args& a) {
  PoolPtr pool = MakePool(a.Get("uri"), 1);
  Client c(pool.get());
  Drop(c.client, kPoints);
  Drop(c.client, kTrees);
  std::printf("reset=ok\n");
  return 0;
}

int CmdLoad(const Args& a) {
  const long long n = a.Int("n", 1000);
  // Numbering continues from here, so a load of 1000 followed by --first 1000 --n 500 adds
  // bench-1000 to bench-1499 without repeating a header id.
  const long long first = a.Int("first", 0);
  PoolPtr pool = MakePool(a.Get("uri"), 1);
  Client c(pool.get());
  const pm::records::DataPoint tmpl = Template();
  const auto start = Clock::now();
  constexpr long long kBatch = 1000;
  // For n = 2500 the batches start at 0, 1000 and 2000, and the last holds 500. With n at 0 or
  // below nothing is inserted.
  for (long long b = 0; b < n; b += kBatch) {
    bson_t opts = BSON_INITIALIZER;
    // The order of insertion carries no meaning, as BuildTree sorts by creation time, so the
    // server need not keep it.
    BSON_APPEND_BOOL(&opts, "ordered", false);
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c.coll, &opts);
    bson_destroy(&opts);
    for (long long i = b; i < std::min(n, b + kBatch); ++i) {
      pm::db::Bson doc = LoadDocument(tmpl, first + i);
      bson_error_t error;
      if (!mongoc_bulk_operation_insert_with_opts(bulk, doc.get(), nullptr, &error)) {
        Die(std::string("bulk insert: ") + error.message);
      }
    }
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    // Batches executed earlier stay in the database.
    if (!ok) Die(std::string("bulk execute: ") + error.message);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("loaded=%lld seconds=%.3f\n", n, secs);
  return 0;
}

int CmdRoot(const Args& a) {
  PoolPtr pool = MakePool(a.Get("uri"), 1);
  Client c(pool.get());
  const std::string root = DoTree(c);
  if (root.empty()) Die("no tree (no data points, or the read failed)");
  std::printf("%s\n", Hex(root).c_str());
  return 0;
}

// Each worker takes its client and then spins on go, so that all begin together. Results are
// gathered per worker and merged after the join.
int CmdRun(const Args& a) {
  const std::string op = a.Get("op");
  const int conc = static_cast<int>(a.Int("concurrency", 1));
  const double duration = a.Double("duration", 10);
  const long long count = a.Int("count", 0);  // per worker; 0 = until the duration ends
  const std::string id = a.Get("id", "bench-get");
  const long long limit = a.Int("limit", 100);
  // The last branch in the worker loop treats whatever is left as tree, so a new operation has to
  // be added both here and there.
  if (op != "create" && op != "count" && op != "get" && op != "list" && op != "tree" &&
      op != "rebuild" && op != "rows") {
    Die("unknown --op " + op);
  }
  PoolPtr pool = MakePool(a.Get("uri"), conc);
  const pm::records::DataPoint tmpl = Template();

  // One slot per worker, sized before the threads start and merged after they end, so recording a
  // latency needs no lock.
  std::vector<Stats> per(static_cast<size_t>(conc));
  std::atomic<bool> go{false};
  const auto deadline_after = std::chrono::duration<double>(duration);
  std::vector<std::thread> threads;
  Clock::time_point start;
  for (int t = 0; t < conc; ++t) {
    threads.emplace_back([&, t] {
      Client c(pool.get());
      // One warm-up operation opens the connection outside the measurement.
      if (op == "count") DoCount(c);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      // Reading start is free of a race because it is written before the release store of go,
      // which the acquire load above has seen.
      const auto end = start + std::chrono::duration_cast<Clock::duration>(deadline_after);
      Stats& s = per[static_cast<size_t>(t)];
      // With a count each worker does that many operations and the duration is ignored; 4 workers
      // with --count 50 make 200 requests.
      for (long long k = 0; count == 0 || k < count; ++k) {
        const auto t0 = Clock::now();
        if (count == 0 && t0 >= end) break;
        bool ok = false;
        if (op == "create") ok = DoCreate(c, tmpl);
        else if (op == "count") ok = DoCount(c);
        else if (op == "get") ok = DoGet(c, id);
        else if (op == "list") ok = DoList(c, limit);
        else if (op == "rebuild") ok = DoRebuild(c);
        else if (op == "rows") ok = DoRows(c);
        else ok = !DoTree(c).empty();
        const auto t1 = Clock::now();
        // Timed runs count what completes within the window, as wrk does, so
        // both sides lose the operations still under way at its end alike.
        if (count == 0 && t1 > end) break;
        // A failed operation is recorded here too, so requests and rps include the errors.
        s.lat_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (!ok) ++s.errors;
      }
    });
  }
  // Gives the workers time to pop their clients and warm up. One that takes longer joins late but
  // keeps the same end time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  // A timed run divides by the nominal duration, since the join also waits for operations that
  // were dropped. With 10 s asked for and a last rebuild ending at 12 s, that rebuild is not
  // counted and the rate is still taken over 10 s.
  const double secs =
      count == 0 ? duration : std::chrono::duration<double>(Clock::now() - start).count();
  // Percentiles are taken over the samples of all workers together, not averaged from each
  // worker's own.
  Stats all;
  for (auto& s : per) {
    all.lat_us.insert(all.lat_us.end(), s.lat_us.begin(), s.lat_us.end());
    all.errors += s.errors;
  }
  Report("direct-" + op, all, secs);
  // Failed operations show in the errors field and do not change the exit status.
  return 0;
}

}  // namespace pm::bench
