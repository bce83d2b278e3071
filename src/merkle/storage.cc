#include "merkle/storage.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/names.h"
#include "base/thread_annotations.h"
#include "codec/hex.h"
#include "db/data_point_store.h"
#include "db/tree_store.h"
#include "json/writer.h"
#include "merkle/row_check.h"
#include "metrics/metrics.h"
#include "output/sanitize.h"

namespace pm::merkle {
namespace {

// Readers and writers of "trees" in this process. A writer (Rebuild, a
// LoadTree that builds anew, ClearTree) holds mu exclusively from reading the
// data points until its rows are written, so "trees" never holds the rows of
// two trees, and no reader of this process sees the collection dropped under
// its cursor or half written. A reader (a LoadTree's look, Load, LoadLeafs)
// holds it shared. mu lets a waiting writer in before readers that come
// after it, so a steady stream of hash queries cannot hold a rebuild off for
// ever.
struct TreeWrites {
  WriterFirstMutex mu;
  // The writes done, so that a LoadTree that must build can tell, once it
  // holds mu exclusively, whether a writer stored a tree since its look.
  uint64_t generation GUARDED_BY(mu) = 0;
};

TreeWrites& TreeWritesOfProcess() {
  static TreeWrites writes;
  return writes;
}

// Writes t with the retries of db::TreeStore::ReplaceAll and counts the
// write, whether or not it succeeded: a failed write may still have changed
// the rows.
Status WriteTree(TreeWrites& writes, const db::Database& mongo, const MerkleTree& t)
    REQUIRES(writes.mu) {
  Status written = db::TreeStore(mongo).ReplaceAll(
      [&t](const db::RowVisitor& visit) { VisitRows(t, visit); });
  ++writes.generation;
  return written;
}

using Clock = std::chrono::steady_clock;

// One tree build in the process's metrics: in progress from when it is
// begun until its rows are stored or given up, then counted with whether
// they were stored and the seconds from started (its read of the data
// points). Every way out of a build that did not store counts a failed
// build, but a build that found no data points to build over counts none.
class BuildTiming {
 public:
  explicit BuildTiming(Clock::time_point started) : started_(started) {
    metrics::Process().TreeBuildStarted();
  }
  ~BuildTiming() {
    const std::chrono::duration<double> took = Clock::now() - started_;
    if (nothing_) {
      metrics::Process().TreeBuildAbandoned();
    } else {
      metrics::Process().TreeBuildEnded(took.count(), stored_);
    }
  }
  BuildTiming(const BuildTiming&) = delete;
  BuildTiming& operator=(const BuildTiming&) = delete;

  void Stored() { stored_ = true; }
  void NothingToBuild() { nothing_ = true; }

 private:
  const Clock::time_point started_;
  bool stored_ = false;
  bool nothing_ = false;
};

// A sink that keeps what it is given, for lines that may be dropped.
class StringSink : public output::LineSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  void Write(std::string_view text) override { text_.append(text); }

 private:
  std::string& text_;
};

// [{{a1 {1}}} {{b2 {2}}}]: ids as they are, but with control bytes escaped so
// that an id cannot end the line or forge another.
void AppendContentList(std::string& line, const std::vector<Content>& cs) {
  // Room for the whole line at once (ids without control bytes, sequence
  // numbers of up to 8 digits): a line of many megabytes otherwise grows by
  // copying itself, each new block fresh pages.
  size_t room = 3;
  for (const Content& c : cs) room += c.data().Header.ID.size() + 16;
  line.reserve(line.size() + room);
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

// Hands lines kept aside over to out; into an empty batch without a copy
// (the list of records alone is megabytes at a million data points).
void TakeLines(output::LineBatch& out, std::string& lines) {
  if (out.buffer().empty()) {
    out.buffer().swap(lines);
  } else {
    out.buffer().append(lines);
  }
  out.Commit();
}

void WriteRoot(output::LineBatch& out, std::string_view label, const Hash& root) {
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
// writes is named for the lock annotation: the caller holds its mutex.
Result<Look> LookAtStored([[maybe_unused]] TreeWrites& writes, const db::Database& mongo,
                          output::LineBatch& out) REQUIRES_SHARED(writes.mu) {
  // The rows are read beside the data points, on a client of their own: both
  // reads wait on the database, and neither needs the other. One read of all
  // rows serves both the leaf count and the tree, so the leaf rows are counted
  // here rather than asked for apart. Rows that another client kept dropping
  // under every try of the read (not found) are taken as stale, as rows that
  // do not fit are.
  // The rows are kept in their compact form as they come (StoredRow), never
  // all as records.
  StoredRows rows;
  auto rows_read = std::async(std::launch::async, [&mongo, &rows] {
    return db::TreeStore(mongo).ReadAll(
        [&rows](StoredRow& row) { rows.push_back(row); }, [&rows] { rows.clear(); });
  });
  auto cs = loadContent(mongo, out);
  Status read = rows_read.get();
  if (!cs) return std::unexpected(std::move(cs.error()));
  if (!read && read.error().code == ErrorCode::kNotFound) {
    rows.clear();
    read = {};
  }
  if (!read) return std::unexpected(std::move(read.error()));
  size_t leaf_rows = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].Left.present() && !rows[i].Right.present()) ++leaf_rows;
  }
  out.Line("Leafs: " + std::to_string(leaf_rows));

  Look look;
  if (leaf_rows == cs->size()) {
    if (rows.empty() && cs->empty()) return look;
    out.Line("Loading tree.");
    // Rows handed back in another order than written are taken in the order
    // written; those that fit as read are taken as read.
    bool fit = CheckTreeRows(rows, cs->size()).has_value();
    if (!fit && PutInWriteOrder(rows)) fit = CheckTreeRows(rows, cs->size()).has_value();
    if (fit) {
      auto tree = Deserialize(rows, std::move(*cs));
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
  std::vector<Content> cs;
  Status read = db::DataPointStore(mongo).ReadAllForTree(
      [&cs](size_t count) { cs.reserve(count); },
      [&cs](records::IdDataPoint& p) {
        cs.emplace_back(M_DataPoint{Header2{std::move(p.Header.ID),
                                            AdditionalProperties{p.Header.AdditionalProperties.SequenceID}}});
      });
  if (!read) return std::unexpected(std::move(read.error()));
  AppendContentList(out.buffer(), cs);
  out.Commit();
  return cs;
}

namespace {

// The row of n, borrowing its hashes. The root's parent is of zero length.
records::TreeRowView RowOf(const Node& n) {
  records::TreeRowView row;
  row.UserID = kActingUser;
  row.Node = n.Hash;
  row.Parent = n.Parent != nullptr ? std::string_view(n.Parent->Hash) : std::string_view();
  return row;
}

// The interior rows above level in the order of serializeInterior, each
// handed to visit as it is made; false when visit stopped.
bool VisitInterior(std::vector<const Node*> level, const db::RowVisitor& visit) {
  std::vector<const Node*> next;
  next.reserve((level.size() + 1) / 2);
  while (!level.empty()) {
    next.clear();
    for (size_t i = 0; i < level.size(); i += 2) {
      const Node* p = level[i]->Parent;
      if (p == nullptr) return true;  // level[i] is the root already
      records::TreeRowView row = RowOf(*p);
      if (p->Left != nullptr) row.Left = p->Left->Hash;
      if (i + 1 < level.size() && p->Right != nullptr) row.Right = p->Right->Hash;
      if (!visit(row)) return false;
      next.push_back(p);
    }
    // One node made: that was the root (over a level of two, or over a single
    // leaf).
    if (next.size() == 1) break;
    level.swap(next);
  }
  return true;
}

}  // namespace

std::vector<TreeJSON> serializeInterior(std::vector<const Node*> level) {
  std::vector<TreeJSON> rows;
  rows.reserve(level.size());
  VisitInterior(std::move(level), [&rows](const records::TreeRowView& row) {
    rows.push_back(row.ToTreeJSON());
    return true;
  });
  return rows;
}

void VisitRows(const MerkleTree& t, const db::RowVisitor& visit) {
  std::vector<const Node*> leaves;
  leaves.reserve(t.Leafs.size());
  for (const Node* n : t.Leafs) {
    if (n->leaf) leaves.push_back(n);
  }
  for (const Node* leaf : leaves) {
    if (!visit(RowOf(*leaf))) return;
  }
  if (leaves.empty()) return;
  VisitInterior(std::move(leaves), visit);
}

std::vector<TreeJSON> Serialize(const MerkleTree& t) {
  std::vector<TreeJSON> rows;
  rows.reserve(TreeRowCount(static_cast<size_t>(
      std::ranges::count_if(t.Leafs, [](const Node* n) { return n->leaf; }))));
  VisitRows(t, [&rows](const records::TreeRowView& row) {
    rows.push_back(row.ToTreeJSON());
    return true;
  });
  return rows;
}

Status FlushTree(const db::Database& mongo, const std::vector<TreeJSON>& t) {
  return db::TreeStore(mongo).ReplaceAllOnce(t);
}

namespace {

// Rows that kept going under the read are a failure of these reads.
Result<std::vector<TreeJSON>> FailedWhenGone(Result<std::vector<TreeJSON>> rows) {
  if (!rows && rows.error().code == ErrorCode::kNotFound) {
    return InternalError(std::move(rows.error().message));
  }
  return rows;
}

}  // namespace

Result<std::vector<TreeJSON>> Load(const db::Database& mongo) {
  TreeWrites& writes = TreeWritesOfProcess();
  ReaderLock reading(writes.mu);
  auto placed = db::TreeStore(mongo).ReadAll();
  if (!placed) return FailedWhenGone(std::unexpected(std::move(placed.error())));
  PutInWriteOrder(*placed);
  std::vector<TreeJSON> rows;
  rows.reserve(placed->size());
  for (records::PlacedTreeJSON& row : *placed) rows.push_back(std::move(row.Row));
  return rows;
}

Result<std::vector<TreeJSON>> LoadLeafs(const db::Database& mongo) {
  TreeWrites& writes = TreeWritesOfProcess();
  ReaderLock reading(writes.mu);
  return FailedWhenGone(db::TreeStore(mongo).ReadLeafs());
}

Status ClearTree(const db::Database& mongo) {
  TreeWrites& writes = TreeWritesOfProcess();
  WriterLock writing(writes.mu);
  Status dropped = db::TreeStore(mongo).Clear();
  ++writes.generation;
  return dropped;
}

namespace {

// The node hash of a row, for the assembly below: nullopt when the row has
// none (a StoredRow keeps only a hash of 32 bytes, which CheckTreeRows asks
// of every row before a tree is put together).
std::optional<std::string_view> NodeHashOf(const TreeJSON& row) {
  if (!row.Node) return std::nullopt;
  return std::string_view(*row.Node);
}

std::optional<std::string_view> NodeHashOf(const StoredRow& row) {
  if (row.Node.kind() != RowField::Kind::kHash) return std::nullopt;
  return row.Node.hash();
}

template <typename Rows>
Result<std::vector<Node*>> BuildInteriorFrom(std::vector<Node*> level, const Rows& t,
                                             size_t& t_idx, NodeSet& nodes) {
  if (level.empty()) return InternalError("no nodes to build a tree above");
  std::vector<Node*> made;
  made.reserve(level.size());
  std::vector<Node*> next;
  do {
    next.clear();
    for (size_t i = 0; i < level.size(); i += 2) {
      if (t_idx >= t.size()) return InternalError("stored tree ends before its root");
      const std::optional<std::string_view> hash = NodeHashOf(t[t_idx]);
      if (!hash) {
        return InternalError("stored tree row " + std::to_string(t_idx) + " has no node");
      }
      Node& p = nodes.emplace_back();
      p.Hash = Hash(*hash);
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

template <typename Rows>
Result<MerkleTree> DeserializeFrom(const Rows& t, std::vector<Content> cs) {
  const size_t n = cs.size();
  if (auto fit = CheckTreeRows(t, n); !fit) return std::unexpected(std::move(fit.error()));
  NodeSet nodes;
  nodes.reserve(t.size());
  std::vector<Node*> all;
  all.reserve(t.size());
  for (size_t i = 0; i < n; ++i) {
    Node& leaf = nodes.emplace_back();
    leaf.leaf = true;
    leaf.Hash = Hash(*NodeHashOf(t[i]));
    leaf.C = std::move(cs[i]);
    all.push_back(&leaf);
  }
  size_t t_idx = n;
  auto interior = BuildInteriorFrom(all, t, t_idx, nodes);
  if (!interior) return std::unexpected(std::move(interior.error()));
  all.insert(all.end(), interior->begin(), interior->end());
  Node* root = interior->back();
  return MerkleTree(std::move(nodes), root, std::move(all));
}

}  // namespace

Result<std::vector<Node*>> buildInterior(std::vector<Node*> level, const std::vector<TreeJSON>& t,
                                         size_t& t_idx, NodeSet& nodes) {
  return BuildInteriorFrom(std::move(level), t, t_idx, nodes);
}

Result<MerkleTree> Deserialize(const std::vector<TreeJSON>& t, std::vector<Content> cs) {
  return DeserializeFrom(t, std::move(cs));
}

Result<MerkleTree> Deserialize(const StoredRows& t, std::vector<Content> cs) {
  return DeserializeFrom(t, std::move(cs));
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
  const Clock::time_point started = Clock::now();
  TreeWrites& writes = TreeWritesOfProcess();
  std::string first_lines;
  StringSink sink(first_lines);
  output::LineBatch first(sink);
  uint64_t seen = 0;
  Result<Look> look = [&] {
    ReaderLock reading(writes.mu);
    seen = writes.generation;
    return LookAtStored(writes, mongo, first);
  }();
  first.Flush();
  if (!look || !look->build) {
    TakeLines(out, first_lines);
    if (!look) return std::unexpected(std::move(look.error()));
    return std::move(look->tree);
  }

  WriterLock writing(writes.mu);
  if (writes.generation == seen) {
    TakeLines(out, first_lines);
  } else {
    look = LookAtStored(writes, mongo, out);
    if (!look) return std::unexpected(std::move(look.error()));
    if (!look->build) return std::move(look->tree);
  }
  BuildTiming timing(started);
  if (look->cs.empty()) timing.NothingToBuild();
  out.Line("Creating new tree.");
  auto tree = NewTree(std::move(look->cs), out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  WriteRoot(out, "Root: ", tree->merkleRoot);
  if (auto st = WriteTree(writes, mongo, *tree); !st) {
    return std::unexpected(std::move(st.error()));
  }
  timing.Stored();
  return std::optional<MerkleTree>(std::move(*tree));
}

Status Rebuild(const db::Database& mongo, output::LineBatch& out) {
  TreeWrites& writes = TreeWritesOfProcess();
  WriterLock writing(writes.mu);
  BuildTiming timing(Clock::now());
  std::vector<Content> cs;
  if (auto read = loadContent(mongo, out)) {
    cs = std::move(*read);
    if (cs.empty()) timing.NothingToBuild();
  } else {
    // No line end: the next line continues this one. The build fails.
    out.buffer().append("krasj bang");
  }
  out.Line("Creating new tree.");
  auto tree = NewTree(std::move(cs), out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  WriteRoot(out, "New root: ", tree->merkleRoot);
  Status written = WriteTree(writes, mongo, *tree);
  if (written) timing.Stored();
  return written;
}

}  // namespace pm::merkle
