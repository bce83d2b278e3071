#include "server/handlers_dsu.h"

#include <charconv>
#include <limits>

#include "base/names.h"
#include "dateparse/date_parser.h"
#include "db/bson_fields.h"
#include "server/mgo_inserter.h"
#include "db/mongo.h"
#include "output/line_sink.h"
#include "output/sanitize.h"
#include "server/data_point.h"

namespace pm::server {

using http::Context;
namespace {

void AppendUtf8(bson_t* doc, const char* key, std::string_view value) {
  // Values from a path or query may hold bytes that are not UTF-8; stored
  // text never does (binding repairs it), so compare in the repaired form.
  db::AppendText(doc, key, json::RepairUtf8(value));
}

void AppendActingUser(bson_t* doc) { AppendUtf8(doc, "header.user_id", kActingUser); }

// "header.id" equal to id, restricted to the acting user's documents.
db::Bson OwnedById(std::string_view id) {
  db::Bson filter;
  AppendUtf8(filter.get(), "header.id", id);
  AppendActingUser(filter.get());
  return filter;
}

db::Bson ById(std::string_view id) {
  db::Bson filter;
  AppendUtf8(filter.get(), "header.id", id);
  return filter;
}

void LogAccessDenied(std::string_view id) {
  output::Stderr().Write("Access denied to " + output::Sanitized(id) + " by " +
                         std::string(kActingUser) + "\n");
}

// Binds the body and fills in and checks the owner; answers 400 or 403 itself.
std::optional<DataPoint> BindOwned(Context& c) {
  auto bound = BindDataPoint(c.request().body());
  if (!bound) {
    c.AbortWithError(400, bound.error().message);
    return std::nullopt;
  }
  if (bound->Header.UserID.empty()) bound->Header.UserID = std::string(kActingUser);
  if (bound->Header.UserID != kActingUser) {
    c.AbortWithStatus(403);
    return std::nullopt;
  }
  return std::move(*bound);
}

// After a write found no document of the acting user with this id: 401 when
// the id belongs to another owner's document, else the write's "not found".
void AnswerNothingMatched(Context& c, const db::Collection& points, std::string_view id,
                          const db::DbError& not_found) {
  const db::Bson any_owner = ById(id);
  auto others = db::CountDocuments(points, any_owner.get());
  if (!others) return c.AbortWithError(500, others.error().message);
  if (*others > 0) {
    LogAccessDenied(id);
    return c.AbortWithStatus(401);
  }
  c.AbortWithError(500, not_found.message);
}

void WriteFailure(Context& c, const db::DbError& e) {
  if (e.duplicate_key) return c.AbortWithStatus(409);
  c.AbortWithError(500, e.message);
}

// Optional sign, decimal digits, 64 bits, nothing else.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign at most
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

template <typename Record, Record (*FromDocument)(const bson_t*)>
void ListHandler(Context& c) {
  const db::Database& db = HandleFrom(c);

  db::Bson filter;
  AppendActingUser(filter.get());
  if (auto name = c.Query("schema_name")) AppendUtf8(filter.get(), "header.schema_id.name", *name);
  if (auto ns = c.Query("schema_namespace")) {
    AppendUtf8(filter.get(), "header.schema_id.namespace", *ns);
  }

  const auto after = c.Query("created_on_or_after");
  const auto before = c.Query("created_before");
  if (after || before) {
    bson_t range;
    std::optional<Instant> from;
    std::optional<Instant> to;
    if (after) {
      output::Stderr().Write("Time is= " + output::Sanitized(*after) + "\n");
      auto t = dateparse::ParseAny(*after);
      if (!t) return c.JSON(400, json::JsonString(t.error().message));
      from = *t;
    }
    if (before) {
      auto t = dateparse::ParseAny(*before);
      if (!t) return c.JSON(400, json::JsonString(t.error().message));
      to = *t;
    }
    bson_append_document_begin(filter.get(), "header.creation_date_time", -1, &range);
    if (from) bson_append_date_time(&range, "$gte", -1, from->UnixMillis());
    if (to) bson_append_date_time(&range, "$lt", -1, to->UnixMillis());
    bson_append_document_end(filter.get(), &range);
  }

  db::Bson opts;
  if (auto offset = c.Query("offset")) {
    auto n = ParseInteger(*offset);
    if (!n) return c.JSON(400, json::JsonString("Offset not an integer"));
    if (!FitsInt32(*n)) return c.JSON(400, json::JsonString("Offset out of range"));
    BSON_APPEND_INT64(opts.get(), "skip", *n);
  }
  if (auto limit = c.Query("limit")) {
    auto n = ParseInteger(*limit);
    if (!n) return c.JSON(400, json::JsonString("Limit not an integer"));
    if (!FitsInt32(*n)) return c.JSON(400, json::JsonString("Limit out of range"));
    if (*n > 0) {
      BSON_APPEND_INT64(opts.get(), "limit", *n);
    } else if (*n < 0) {
      // At most n documents, all in the first reply of the database.
      BSON_APPEND_INT64(opts.get(), "limit", -*n);
      BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
      BSON_APPEND_INT64(opts.get(), "batchSize", -*n);
    }
  }

  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  db::Cursor cursor = db::Find(points, filter.get(), opts.get());
  json::JsonWriter w;
  w.BeginArray();
  int64_t count = 0;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    WriteJson(w, FromDocument(doc));
    ++count;
  }
  if (auto st = cursor.Status(); !st) return c.AbortWithError(500, st.error().message);
  w.EndArray();
  c.SetHeader("X-Total-Count", std::to_string(count));
  c.JSON(200, w);
}

}  // namespace

void PostDataPointsHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  auto point = BindOwned(c);
  if (!point) return;
  point->ID = NewObjectId();
  const auto doc = ToDocument(*point);
  if (!doc) return c.AbortWithError(500, doc.error().message);
  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  if (auto st = db::InsertOne(points, doc->get(), false); !st) return WriteFailure(c, st.error());
  json::JsonWriter w;
  WriteJson(w, *point);
  c.JSON(201, w);
}

void PatchDataPointsHandler(Context& c) {
  const std::string id(c.Param("id"));
  const db::Database& db = HandleFrom(c);
  auto point = BindOwned(c);
  if (!point) return;
  const db::Bson filter = OwnedById(id);
  const auto doc = ToDocument(*point);
  if (!doc) return c.AbortWithError(500, doc.error().message);
  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  if (auto st = db::ReplaceOne(points, filter.get(), doc->get(), false); !st) {
    if (st.error().not_found) return AnswerNothingMatched(c, points, id, st.error());
    return WriteFailure(c, st.error());
  }
  json::JsonWriter w;
  WriteJson(w, *point);
  c.JSON(201, w);
}

void DeleteDataPointsHandler(Context& c) {
  const std::string id(c.Param("id"));
  output::Stdout().Write(output::Sanitized(id) + "\n");
  const db::Database& db = HandleFrom(c);
  const db::Bson filter = OwnedById(id);
  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  if (auto st = db::DeleteOne(points, filter.get()); !st) {
    if (st.error().not_found) return AnswerNothingMatched(c, points, id, st.error());
    return c.AbortWithError(500, st.error().message);
  }
  c.JSON(200, R"({"message":"Deleted successfully!","status":200})");
}

void QueryDataPointsHandler(Context& c) { ListHandler<DataPoint, DataPointFromDocument>(c); }

void IdsDataPointsHandler(Context& c) { ListHandler<IdDataPoint, IdDataPointFromDocument>(c); }

void CountDataPointsHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  db::Bson filter;
  AppendActingUser(filter.get());
  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  auto n = db::CountDocuments(points, filter.get());
  if (!n) return c.AbortWithError(500, n.error().message);
  if (*n == 0) return c.AbortWithStatus(404);
  c.JSON(200, std::to_string(*n));
}

void GetDataPointsHandler(Context& c) {
  const std::string id(c.Param("id"));
  const db::Database& db = HandleFrom(c);
  const db::Bson filter = ById(id);
  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  auto n = db::CountDocuments(points, filter.get());
  if (!n) return c.AbortWithError(500, n.error().message);
  if (*n == 0) return c.AbortWithStatus(404);

  db::Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  db::Cursor cursor = db::Find(points, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  if (!cursor.Next(&doc)) {
    if (auto st = cursor.Status(); !st) return c.AbortWithError(500, st.error().message);
    return c.AbortWithError(500, "not found");
  }
  const DataPoint point = DataPointFromDocument(doc);
  if (point.Header.UserID != kActingUser) {
    LogAccessDenied(id);
    return c.AbortWithStatus(401);
  }
  json::JsonWriter w;
  WriteJson(w, point);
  c.JSON(200, w);
}

void DropDBHandler(Context& c) {
  const db::Database& db = HandleFrom(c);
  if (auto st = db::DropDatabase(db); !st) return c.AbortWithError(500, st.error().message);
  c.JSON(200, json::JsonString("Success!"));
}

}  // namespace pm::server
