#include "merkle/storage.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/names.h"
#include "db/bson_fields.h"
#include "codec/hex.h"
#include "json/writer.h"
#include "output/sanitize.h"

namespace pm::merkle {
namespace {

std::unexpected<Error> FromDb(const db::DbError& e) { return MakeError(e.message); }


// A reader-writer lock that lets a waiting writer in before readers that
// come after it, so that a steady stream of hash queries cannot hold a
// rebuild off for ever (glibc's default, and so std::shared_mutex, lets new
// readers pass a waiting writer). Not recursive: a holder never takes it again.
class WriterFirstLock {
 public:
  WriterFirstLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Readers and writers of "trees" in this process. A writer (Rebuild, a
// LoadTree that builds anew, ClearTree) holds the lock exclusively from
// reading the data points until its rows are written, so "trees" never holds
// the rows of two trees, and no reader of this process sees the collection
// dropped under its cursor or half written. A reader (a LoadTree's look, the
// rows of the view) holds it shared. The generation counts the writes, so
// that a LoadTree that must build can tell, once it holds the lock
// exclusively, whether a writer stored a tree since its look.
struct TreeWrites {
  WriterFirstLock lock;
  uint64_t generation = 0;  // guarded by lock: read shared, written exclusively
};

TreeWrites& treeWrites() {
  static TreeWrites writes;
  return writes;
}

// Tries of a read of "trees" that another client changed under it.
constexpr int kReadTries = 5;

// Tries of a tree write whose connection was lost.
constexpr int kWriteTries = 3;

// Whether a failure says that another client of the database dropped "trees"
// under the operation: its cursor was killed (CursorNotFound 43,
// QueryPlanKilled 175, CursorKilled 237), or the collection's table went
// between FerretDB's look-up of it and its statement ("no such table" on
// SQLite, SQLSTATE 42P01 on PostgreSQL).
bool droppedUnder(const db::DbError& e) {
  if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION) return false;
  return e.code == 43 || e.code == 175 || e.code == 237 ||
         e.message.find("no such table") != std::string::npos ||
         e.message.find("42P01") != std::string::npos;
}

// The owner of a bulk write of the C driver.
struct BulkFree {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
using BulkOperation = std::unique_ptr<mongoc_bulk_operation_t, BulkFree>;

// A sink that keeps what it is given, for lines that may be dropped.
class StringSink : public output::LineSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  void Write(std::string_view text) override { text_.append(text); }

 private:
  std::string& text_;
};

// header.id and header.additional_properties.sequence_id of a stored data
// point, read in place; every other field is passed over. Keys apply in
// document order, and a field of another type leaves the value as it was.
M_DataPoint readLeafRecord(const bson_t* doc) {
  M_DataPoint m;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return m;
  while (bson_iter_next(&it)) {
    bson_iter_t header;
    if (db::KeyOf(&it) != "header" || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
        !bson_iter_recurse(&it, &header)) {
      continue;
    }
    while (bson_iter_next(&header)) {
      const std::string_view key = db::KeyOf(&header);
      if (key == "id") {
        if (BSON_ITER_HOLDS_UTF8(&header)) {
          uint32_t len = 0;
          const char* s = bson_iter_utf8(&header, &len);
          m.Header.ID.assign(s, len);
        }
      } else if (key == "additional_properties") {
        bson_iter_t extra;
        if (!BSON_ITER_HOLDS_DOCUMENT(&header) || !bson_iter_recurse(&header, &extra)) continue;
        while (bson_iter_next(&extra)) {
          if (db::KeyOf(&extra) == "sequence_id") {
            db::ReadInteger(&extra, m.Header.AdditionalProperties.SequenceID);
          }
        }
      }
    }
  }
  return m;
}

// [{{a1 {1}}} {{b2 {2}}}]: ids as they are, but with control bytes escaped so
// that an id cannot end the line or forge another.
void appendContentList(std::string& line, const std::vector<Content>& cs) {
  line.push_back('[');
  for (size_t i = 0; i < cs.size(); ++i) {
    const Header2& h = cs[i].data().Header;
    if (i > 0) line.push_back(' ');
    line.append("{{");
    output::AppendSanitized(line, h.ID);
    line.append(" {");
    json::AppendInt(line, h.AdditionalProperties.SequenceID);
    line.append("}}}");
  }
  line.append("]\n");
}

// One read of the rows matching filter, in the database's natural order.
db::DbResult<std::vector<TreeJSON>> findRowsOnce(const db::Database& mongo, const bson_t* filter) {
  db::PooledClient client = mongo.Client();
  const db::Collection trees = mongo.GetCollection(client, kTreesCollection);
  db::Cursor cursor = db::Find(trees, filter, nullptr);
  std::vector<TreeJSON> rows;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) rows.push_back(TreeJSONFromDocument(doc));
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return rows;
}

// The rows matching filter. Rows that need more than one batch (more than
// 101) leave a cursor open between batches, and a drop kills it: a read that
// another client's drop cut short is read again from the start, a bounded
// number of times; the last failure is given when every try was cut short.
db::DbResult<std::vector<TreeJSON>> findRows(const db::Database& mongo, const bson_t* filter) {
  auto rows = findRowsOnce(mongo, filter);
  for (int tries = 1; !rows && droppedUnder(rows.error()) && tries < kReadTries; ++tries) {
    rows = findRowsOnce(mongo, filter);
  }
  return rows;
}

db::DbResult<std::vector<TreeJSON>> readRows(const db::Database& mongo) {
  db::Bson filter;
  db::AppendText(filter.get(), "user_id", kActingUser);
  return findRows(mongo, filter.get());
}

// FlushTree's removal and insert, with the driver's error as it came.
db::DbResult<void> flushRows(const db::Database& mongo, const std::vector<TreeJSON>& t) {
  db::PooledClient client = mongo.Client();
  const db::Collection trees = mongo.GetCollection(client, kTreesCollection);

  // The whole insert is prepared before anything is removed, so a row that
  // cannot be written leaves the old rows in place.
  db::Bson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", true);
  if (!mongoc_write_concern_is_acknowledged(mongoc_collection_get_write_concern(trees.get()))) {
    bson_t wc;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "writeConcern", &wc);
    BSON_APPEND_INT32(&wc, "w", 1);
    bson_append_document_end(opts.get(), &wc);
  }
  BulkOperation bulk(mongoc_collection_create_bulk_operation_with_opts(trees.get(), opts.get()));
  for (const TreeJSON& row : t) {
    auto doc = ToDocument(row);
    if (!doc) return std::unexpected(db::DbError{doc.error().message});
    bson_error_t error;
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc->get(), nullptr, &error)) {
      return std::unexpected(db::FromBsonError(error));
    }
  }

  // Every row of every user goes. Dropping the collection does that in one
  // step whatever its size (a delete of all rows can be refused by a
  // database that turns it into one statement per row, as FerretDB on SQLite
  // does past a few hundred thousand rows); the insert creates it again.
  if (auto st = db::DropCollection(trees); !st) return std::unexpected(std::move(st.error()));
  if (t.empty()) return {};  // the driver refuses an empty bulk write
  db::DriverReply reply;
  bson_error_t error;
  if (mongoc_bulk_operation_execute(bulk.get(), reply.get(), &error) == 0) {
    return std::unexpected(db::FromBsonError(error));
  }
  return {};
}

// Writes t under the exclusively held lock and counts the write, whether or
// not it succeeded: a failed write may still have changed the rows. Another
// client of the database may change "trees" meanwhile:
// - A drop of it that lands between FerretDB's creation of the collection
//   and its insert fails the insert. The drop removed what had been inserted
//   before, the failed part inserted nothing and the ordered insert stops
//   there: that is what this write followed by that drop leaves, so the
//   write counts as done.
// - FerretDB ends the connection when such a drop makes the insert fail
//   inside it: a write whose connection was lost is tried again, a bounded
//   number of times. With the database gone the next try fails at server
//   selection, and that error is given.
Status writeTree(TreeWrites& writes, const db::Database& mongo, const std::vector<TreeJSON>& t) {
  db::DbResult<void> written = flushRows(mongo, t);
  for (int tries = 1; !written && written.error().domain == MONGOC_ERROR_STREAM &&
                      tries < kWriteTries;
       ++tries) {
    written = flushRows(mongo, t);
  }
  ++writes.generation;
  if (!written && !droppedUnder(written.error())) return FromDb(written.error());
  return {};
}

void writeRoot(output::LineBatch& out, std::string_view label, const Hash& root) {
  out.Line(label);
  out.Line(codec::HexEncodeSpaced(root));
}

// What one look at the stored state found: a tree put together from the
// rows, no tree at all, or that a new tree must be built over cs.
struct Look {
  std::optional<MerkleTree> tree;
  bool build = false;
  std::vector<Content> cs;
};

// Reads the data points and the stored rows and puts the tree together when
// the rows fit. The decisions for rows that do not:
// - No data points and no rows: nothing to give, no tree and no error.
// - Stored leaf rows whose number is not n: build anew (with n == 0 that gives
//   the builder's error for an empty list, and the rows stay).
// - The leaf count is n but the rows as a whole are not the tree over n
//   leaves (a write that stopped part-way, rows of two trees, a hash of the
//   wrong length, rows but no data points): build anew as well, so the next
//   query finds rows that fit. CheckTreeRows reads only within the rows, so
//   this always ends.
// - One data point: its tree is a single-child root over the leaf (NewTree),
//   stored as a leaf row and a root row, and put together again the same way.
Result<Look> lookAtStored(const db::Database& mongo, output::LineBatch& out) {
  // The rows are read beside the data points, on a client of their own: both
  // reads wait on the database, and neither needs the other. One read of all
  // rows serves both the leaf count and the tree, so the leaf rows are counted
  // here rather than asked for apart.
  // Rows that another client kept dropping under every try of the read are
  // taken as stale, as rows that do not fit are.
  auto rows_read = std::async(std::launch::async, [&mongo] { return readRows(mongo); });
  auto cs = loadContent(mongo, out);
  auto rows = rows_read.get();
  if (!cs) return std::unexpected(std::move(cs.error()));
  if (!rows && droppedUnder(rows.error())) rows.emplace();
  if (!rows) return FromDb(rows.error());
  const size_t leaf_rows = static_cast<size_t>(
      std::ranges::count_if(*rows, [](const TreeJSON& r) { return !r.Left && !r.Right; }));
  out.Line("Leafs: " + std::to_string(leaf_rows));

  Look look;
  if (leaf_rows == cs->size()) {
    if (rows->empty() && cs->empty()) return look;
    out.Line("Loading tree.");
    if (CheckTreeRows(*rows, cs->size())) {
      auto tree = Deserialize(*rows, std::move(*cs));
      if (!tree) return std::unexpected(std::move(tree.error()));
      look.tree = std::move(*tree);
      return look;
    }
  }
  look.build = true;
  look.cs = std::move(*cs);
  return look;
}

}  // namespace

Result<std::vector<Content>> loadContent(const db::Database& mongo, output::LineBatch& out) {
  db::Bson filter;
  db::AppendText(filter.get(), "header.user_id", kActingUser);

  // Oldest first. The database's sort need not keep ties in insertion order
  // (FerretDB's does not), so _id, which grows with every insert, breaks them.
  // Only the two fields a leaf keeps are sent back.
  db::Bson opts;
  bson_t sort;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "header.creation_date_time", 1);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 0);
  BSON_APPEND_INT32(&projection, "header.id", 1);
  BSON_APPEND_INT32(&projection, "header.additional_properties.sequence_id", 1);
  bson_append_document_end(opts.get(), &projection);

  db::PooledClient client = mongo.Client();
  const db::Collection points = mongo.GetCollection(client, kDataPointsCollection);
  db::Cursor cursor = db::Find(points, filter.get(), opts.get());
  std::vector<Content> cs;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) cs.emplace_back(readLeafRecord(doc));
  if (auto st = cursor.Status(); !st) return FromDb(st.error());

  appendContentList(out.buffer(), cs);
  out.Commit();
  return cs;
}

std::vector<TreeJSON> serializeInterior(std::vector<const Node*> level) {
  std::vector<TreeJSON> rows;
  rows.reserve(level.size());
  std::vector<const Node*> next;
  while (!level.empty()) {
    next.clear();
    for (size_t i = 0; i < level.size(); i += 2) {
      const Node* p = level[i]->Parent;
      if (p == nullptr) return rows;  // level[i] is the root already
      TreeJSON& row = rows.emplace_back();
      row.UserID = std::string(kActingUser);
      row.Node = p->Hash;
      row.Parent = p->Parent != nullptr ? p->Parent->Hash : Hash();
      if (p->Left != nullptr) row.Left = p->Left->Hash;
      if (i + 1 < level.size() && p->Right != nullptr) row.Right = p->Right->Hash;
      next.push_back(p);
    }
    // One node made: that was the root (over a level of two, or over a single
    // leaf).
    if (next.size() == 1) break;
    level.swap(next);
  }
  return rows;
}

std::vector<TreeJSON> Serialize(const MerkleTree& t) {
  std::vector<const Node*> leaves;
  leaves.reserve(t.Leafs.size());
  for (const Node* n : t.Leafs) {
    if (n->leaf) leaves.push_back(n);
  }
  std::vector<TreeJSON> rows;
  rows.reserve(TreeRowCount(leaves.size()));
  for (const Node* leaf : leaves) {
    TreeJSON& row = rows.emplace_back();
    row.UserID = std::string(kActingUser);
    row.Node = leaf->Hash;
    row.Parent = leaf->Parent != nullptr ? leaf->Parent->Hash : Hash();
  }
  if (leaves.empty()) return rows;
  std::vector<TreeJSON> interior = serializeInterior(std::move(leaves));
  for (TreeJSON& row : interior) rows.push_back(std::move(row));
  return rows;
}

Status FlushTree(const db::Database& mongo, const std::vector<TreeJSON>& t) {
  if (auto st = flushRows(mongo, t); !st) return FromDb(st.error());
  return {};
}

Result<std::vector<TreeJSON>> Load(const db::Database& mongo) {
  std::shared_lock reading(treeWrites().lock);
  auto rows = readRows(mongo);
  if (!rows) return FromDb(rows.error());
  return std::move(*rows);
}

Result<std::vector<TreeJSON>> LoadLeafs(const db::Database& mongo) {
  // Null also matches an absent field, and every interior row has left.
  db::Bson filter;
  db::AppendText(filter.get(), "user_id", kActingUser);
  BSON_APPEND_NULL(filter.get(), "left");
  BSON_APPEND_NULL(filter.get(), "right");
  std::shared_lock reading(treeWrites().lock);
  auto rows = findRows(mongo, filter.get());
  if (!rows) return FromDb(rows.error());
  return std::move(*rows);
}

Status ClearTree(const db::Database& mongo) {
  TreeWrites& writes = treeWrites();
  std::lock_guard writing(writes.lock);
  db::PooledClient client = mongo.Client();
  const db::Collection trees = mongo.GetCollection(client, kTreesCollection);
  auto dropped = db::DropCollection(trees);
  ++writes.generation;
  if (!dropped) return FromDb(dropped.error());
  return {};
}

size_t TreeRowCount(size_t n) {
  if (n == 0) return 0;
  size_t rows = n;
  size_t m = n;
  do {
    m = (m + 1) / 2;
    rows += m;
  } while (m > 1);
  return rows;
}

Status CheckTreeRows(const std::vector<TreeJSON>& t, size_t n) {
  if (n == 0) return MakeError("stored tree rows but no leaves to put them on");
  if (t.size() != TreeRowCount(n)) {
    return MakeError("stored tree has " + std::to_string(t.size()) + " rows, a tree over " +
                     std::to_string(n) + " leaves has " + std::to_string(TreeRowCount(n)));
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (!t[i].Node || t[i].Node->size() != kHashSize) {
      return MakeError("stored tree row " + std::to_string(i) + " has no 32-byte node hash");
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (t[i].Left || t[i].Right) {
      return MakeError("stored tree row " + std::to_string(i) + " should be a leaf row");
    }
  }
  // The levels lie one after the other: rows [first, first + size), and the
  // level above starts at first + size.
  size_t first = 0;
  size_t size = n;
  do {
    const size_t above = first + size;
    for (size_t i = 0; i < size; i += 2) {
      const size_t p = above + i / 2;
      const bool pair = i + 1 < size;
      const bool fits = t[p].Left == t[first + i].Node && t[first + i].Parent == t[p].Node &&
                        (pair ? t[p].Right == t[first + i + 1].Node &&
                                    t[first + i + 1].Parent == t[p].Node
                              : !t[p].Right.has_value());
      if (!fits) {
        return MakeError("stored tree row " + std::to_string(p) +
                         " does not link the rows below it");
      }
    }
    first = above;
    size = (size + 1) / 2;
  } while (size > 1);
  if (t[first].Parent != std::optional<std::string>(std::string())) {
    return MakeError("stored tree root row has a parent");
  }
  return {};
}

Result<std::vector<Node*>> buildInterior(std::vector<Node*> level, const std::vector<TreeJSON>& t,
                                         size_t& t_idx, NodeSet& nodes) {
  if (level.empty()) return MakeError("no nodes to build a tree above");
  std::vector<Node*> made;
  made.reserve(level.size());
  std::vector<Node*> next;
  do {
    next.clear();
    for (size_t i = 0; i < level.size(); i += 2) {
      if (t_idx >= t.size()) return MakeError("stored tree ends before its root");
      if (!t[t_idx].Node) {
        return MakeError("stored tree row " + std::to_string(t_idx) + " has no node");
      }
      Node& p = nodes.emplace_back();
      p.Hash = *t[t_idx].Node;
      ++t_idx;
      p.Left = level[i];
      p.Left->Parent = &p;
      if (i + 1 < level.size()) {
        p.Right = level[i + 1];
        p.Right->Parent = &p;
      }
      next.push_back(&p);
      made.push_back(&p);
    }
    level.swap(next);
  } while (level.size() > 1);
  return made;
}

Result<MerkleTree> Deserialize(const std::vector<TreeJSON>& t, std::vector<Content> cs) {
  const size_t n = cs.size();
  if (auto fit = CheckTreeRows(t, n); !fit) return std::unexpected(std::move(fit.error()));
  NodeSet nodes;
  std::vector<Node*> all;
  all.reserve(t.size());
  for (size_t i = 0; i < n; ++i) {
    Node& leaf = nodes.emplace_back();
    leaf.leaf = true;
    leaf.Hash = *t[i].Node;
    leaf.C = std::move(cs[i]);
    all.push_back(&leaf);
  }
  size_t t_idx = n;
  auto interior = buildInterior(all, t, t_idx, nodes);
  if (!interior) return std::unexpected(std::move(interior.error()));
  all.insert(all.end(), interior->begin(), interior->end());
  Node* root = interior->back();
  return MerkleTree(std::move(nodes), root, std::move(all));
}

Result<std::optional<MerkleTree>> LoadTree(const db::Database& mongo, output::LineBatch& out) {
  // The first look holds the lock shared, so hash queries over rows that fit
  // run side by side. Its lines are kept aside until it is known which look's
  // lines stand. When it finds that it must build, it lets the lock go and
  // takes it exclusively; if another writer stored a tree meanwhile it looks
  // again (the new rows may fit, and many queries that all found the rows
  // stale then write once, not once each), and otherwise builds over what it
  // read: nothing of this process changed the rows since, so a second read
  // would find the same.
  TreeWrites& writes = treeWrites();
  std::string first_lines;
  StringSink sink(first_lines);
  output::LineBatch first(sink);
  uint64_t seen = 0;
  Result<Look> look = [&] {
    std::shared_lock reading(writes.lock);
    seen = writes.generation;
    return lookAtStored(mongo, first);
  }();
  first.Flush();
  if (!look || !look->build) {
    out.buffer().append(first_lines);
    out.Commit();
    if (!look) return std::unexpected(std::move(look.error()));
    return std::move(look->tree);
  }

  std::lock_guard writing(writes.lock);
  if (writes.generation == seen) {
    out.buffer().append(first_lines);
    out.Commit();
  } else {
    look = lookAtStored(mongo, out);
    if (!look) return std::unexpected(std::move(look.error()));
    if (!look->build) return std::move(look->tree);
  }
  out.Line("Creating new tree.");
  auto tree = NewTree(std::move(look->cs), out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  writeRoot(out, "Root: ", tree->merkleRoot);
  if (auto st = writeTree(writes, mongo, Serialize(*tree)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return std::optional<MerkleTree>(std::move(*tree));
}

Status Rebuild(const db::Database& mongo, output::LineBatch& out) {
  TreeWrites& writes = treeWrites();
  std::lock_guard writing(writes.lock);
  std::vector<Content> cs;
  if (auto read = loadContent(mongo, out)) {
    cs = std::move(*read);
  } else {
    // No line end: the next line continues this one.
    out.buffer().append("krasj bang");
  }
  out.Line("Creating new tree.");
  auto tree = NewTree(std::move(cs), out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  writeRoot(out, "New root: ", tree->merkleRoot);
  return writeTree(writes, mongo, Serialize(*tree));
}

}  // namespace pm::merkle
