// LogStore's tiles, entry bundles and checkpoints. On FerretDB every lookup
// scans its collection, so the integrator's writes here never look up what
// grows with the log: full tiles and bundles (tiles) and checkpoints are
// only inserted, and the partial ones, which each pass replaces, live in a
// collection of their own (partial_tiles) that holds a few per level, so
// removing the superseded ones scans next to nothing.
#include <string>

#include "db/bson_fields.h"
#include "db/log_documents.h"
#include "db/log_store.h"

namespace pm::db {
namespace {

constexpr const char* kTiles = "tiles";
constexpr const char* kPartialTiles = "partial_tiles";
constexpr const char* kCheckpoints = "checkpoints";

constexpr uint32_t kFullWidth = 256;

// A partial tile's or bundle's path ends in ".p/<width>" (tlog/tile.h).
bool IsPartial(std::string_view path) { return path.find(".p/") != std::string_view::npos; }

}  // namespace

Status LogStore::PutTile(std::string_view path, const TilePlace& place,
                         std::string_view bytes) const {
  const bool partial = place.width < kFullWidth;
  PooledClient client = db_.Client();
  const Collection c = Get(client, partial ? kPartialTiles : kTiles);
  Bson doc;
  AppendText(doc.get(), "_id", path);
  if (partial) {
    // What the removal of the superseded ones matches.
    BSON_APPEND_INT32(doc.get(), "level", place.level);
    BSON_APPEND_INT64(doc.get(), "index", static_cast<int64_t>(place.index));
    BSON_APPEND_INT32(doc.get(), "width", static_cast<int32_t>(place.width));
  }
  bson_append_binary(doc.get(), "data", 4, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()));
  // A path's bytes follow from the entries before it, which are fixed once
  // stored: a tile already there is this one.
  Status st = InsertOne(c, doc.get(), true);
  if (!st && st.error().code == ErrorCode::kAlreadyExists) return {};
  return st;
}

Result<std::optional<std::string>> LogStore::GetTile(std::string_view path) const {
  PooledClient client = db_.Client();
  const Bson filter = TextIdFilter(path);
  // Logs written before partial_tiles kept their partial tiles in tiles.
  for (const char* name : {IsPartial(path) ? kPartialTiles : kTiles, kTiles}) {
    const Collection c = Get(client, name);
    auto doc = FindOne(c, filter.get());
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->has_value()) {
      if (!IsPartial(path)) break;
      continue;
    }
    bson_iter_t it;
    if (!bson_iter_init_find(&it, (*doc)->get(), "data") || !BSON_ITER_HOLDS_BINARY(&it)) {
      return InternalError("tile " + std::string(path) + " holds no bytes");
    }
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(data), len));
  }
  return std::optional<std::string>();
}

Status LogStore::RemovePartialTilesBefore(const std::vector<TilePlace>& frontier) const {
  if (frontier.empty()) return {};
  // {$or: [{level: L, index: {$lt: I}}, {level: L, index: I, width: {$lt: W}}, ...]}:
  // only what lies left of the frontier, so that the partial tiles of a
  // larger size (a pass of another holder racing this one) stay.
  Bson filter;
  bson_t any;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &any);
  int n = 0;
  for (const TilePlace& f : frontier) {
    for (const bool same_index : {false, true}) {
      bson_t one;
      bson_t below;
      const std::string key = std::to_string(n++);
      BSON_APPEND_DOCUMENT_BEGIN(&any, key.c_str(), &one);
      BSON_APPEND_INT32(&one, "level", f.level);
      if (same_index) {
        BSON_APPEND_INT64(&one, "index", static_cast<int64_t>(f.index));
        BSON_APPEND_DOCUMENT_BEGIN(&one, "width", &below);
        BSON_APPEND_INT32(&below, "$lt", static_cast<int32_t>(f.width));
      } else {
        BSON_APPEND_DOCUMENT_BEGIN(&one, "index", &below);
        BSON_APPEND_INT64(&below, "$lt", static_cast<int64_t>(f.index));
      }
      bson_append_document_end(&one, &below);
      bson_append_document_end(&any, &one);
    }
  }
  bson_append_array_end(filter.get(), &any);
  PooledClient client = db_.Client();
  const Collection c = Get(client, kPartialTiles);
  auto removed = DeleteMany(c, filter.get());
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Status LogStore::ScanFullBundles(
    const std::function<Status(std::string_view path, std::string_view bytes)>& each) const {
  // {_id: {$gte: "tile/entries/", $lt: "tile/entries0"}}: the paths under
  // tile/entries/ ('0' follows '/'); partial ones that old logs kept here
  // are left out below.
  Bson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  AppendText(&range, "$gte", "tile/entries/");
  AppendText(&range, "$lt", "tile/entries0");
  bson_append_document_end(filter.get(), &range);
  PooledClient client = db_.Client();
  const Collection c = Get(client, kTiles);
  Cursor cursor = Find(c, filter.get(), nullptr);
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    const std::string path = TextOf(doc, "_id");
    bson_iter_t it;
    if (IsPartial(path) || !bson_iter_init_find(&it, doc, "data") || !BSON_ITER_HOLDS_BINARY(&it)) {
      continue;
    }
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    if (Status st = each(path, std::string_view(reinterpret_cast<const char*>(data), len)); !st) {
      return st;
    }
  }
  return cursor.Status();
}

Status LogStore::PutCheckpoint(int64_t size, std::string_view note) const {
  PooledClient client = db_.Client();
  const Collection c = Get(client, kCheckpoints);
  Bson doc;
  BSON_APPEND_INT64(doc.get(), "_id", size);
  AppendText(doc.get(), "note", note);
  // The first checkpoint of a size stands: another of that size signs the
  // same tree.
  Status st = InsertOne(c, doc.get(), true);
  if (!st && st.error().code == ErrorCode::kAlreadyExists) return {};
  return st;
}

}  // namespace pm::db
