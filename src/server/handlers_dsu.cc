#include "server/handlers_dsu.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <simdjson.h>

#include "base/names.h"
#include "dateparse/date_parser.h"
#include "db/bson_fields.h"
#include "db/mgo_inserter.h"
#include "db/mongo.h"
#include "output/line_sink.h"
#include "output/sanitize.h"
#include "server/data_point.h"
#include "server/list_paging.h"

namespace pm::server {
namespace {

// "key equal to value". Stored text is always valid UTF-8 (binding repairs
// it), so a value from a path or query that is not can equal nothing: it
// becomes a condition no document meets ("$in" of no values) rather than a
// comparison with its repaired form, which would reach another record.
void AppendTextEquals(bson_t* doc, const char* key, std::string_view value) {
  if (simdjson::validate_utf8(value.data(), value.size())) return db::AppendText(doc, key, value);
  bson_t condition;
  bson_t no_values;
  bson_append_document_begin(doc, key, -1, &condition);
  bson_append_array_begin(&condition, "$in", -1, &no_values);
  bson_append_array_end(&condition, &no_values);
  bson_append_document_end(doc, &condition);
}

void AppendActingUser(bson_t* doc) { db::AppendText(doc, "header.user_id", kActingUser); }

// "header.id" equal to id, restricted to the acting user's documents.
db::Bson OwnedById(std::string_view id) {
  db::Bson filter;
  AppendTextEquals(filter.get(), "header.id", id);
  AppendActingUser(filter.get());
  return filter;
}

db::Bson ById(std::string_view id) {
  db::Bson filter;
  AppendTextEquals(filter.get(), "header.id", id);
  return filter;
}

// "header.id" equal to id, owned by anyone but the acting user (a document
// without an owner included).
db::Bson OthersById(std::string_view id) {
  db::Bson filter;
  AppendTextEquals(filter.get(), "header.id", id);
  bson_t not_acting_user;
  bson_append_document_begin(filter.get(), "header.user_id", -1, &not_acting_user);
  db::AppendText(&not_acting_user, "$ne", kActingUser);
  bson_append_document_end(filter.get(), &not_acting_user);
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
// a document of another owner has the id, else the write's "not found". Only
// another owner's document may count here: one of the acting user's, stored
// by a create that ran meanwhile, says nothing about access.
void AnswerNothingMatched(Context& c, const db::Collection& points, std::string_view id,
                          const db::DbError& not_found) {
  const db::Bson other_owners = OthersById(id);
  auto others = db::CountDocuments(points, other_owners.get());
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

// A list answer reserves its memory in steps of this many bytes.
constexpr uint64_t kAnswerReserveStep = 1 << 20;

template <typename Record, Record (*FromDocument)(const bson_t*)>
void ListHandler(Context& c) {
  const db::Database& db = db::HandleFrom(c);

  db::Bson filter;
  AppendActingUser(filter.get());
  if (auto name = c.Query("schema_name")) {
    AppendTextEquals(filter.get(), "header.schema_id.name", *name);
  }
  if (auto ns = c.Query("schema_namespace")) {
    AppendTextEquals(filter.get(), "header.schema_id.namespace", *ns);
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
  bool single_batch = false;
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
      // At most n documents, all in the first reply of the database. No
      // reply holds more than kMaxDataPointsPerReply, so asking for more
      // changes no answer; it only makes FerretDB reserve a batch of that
      // size up front. Skip and a positive limit reserve nothing.
      const int64_t wanted = std::min(-*n, kMaxDataPointsPerReply);
      BSON_APPEND_INT64(opts.get(), "limit", wanted);
      BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
      BSON_APPEND_INT64(opts.get(), "batchSize", wanted);
      single_batch = true;
    }
  }
  // Data points may be large (up to 16 MiB): the first batch holds one, and
  // the cursor sizes the later ones by what it has seen (db::Cursor), so that
  // no reply of the database, and no read buffer of its connection, grows
  // far beyond the largest document. The order of the documents stays.
  if (!single_batch) BSON_APPEND_INT64(opts.get(), "batchSize", 1);

  db::PooledClient client = db.Client();
  const db::Collection points = db.GetCollection(client, kDataPointsCollection);
  db::Cursor cursor = db::Find(points, filter.get(), opts.get());
  json::JsonWriter w;
  w.BeginArray();
  int64_t count = 0;
  // The answer takes its memory from the request's share of the budget as it
  // grows, so that answers being built count as much as those waiting for a
  // socket.
  uint64_t reserved = 0;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    WriteJson(w, FromDocument(doc));
    ++count;
    while (w.text().size() > reserved) {
      if (!c.Reserve(kAnswerReserveStep)) return c.AbortBusy();
      reserved += kAnswerReserveStep;
    }
  }
  if (auto st = cursor.Status(); !st) return c.AbortWithError(500, st.error().message);
  w.EndArray();
  c.SetHeader("X-Total-Count", std::to_string(count));
  c.JSON(200, w);
}

}  // namespace

void PostDataPointsHandler(Context& c) {
  const db::Database& db = db::HandleFrom(c);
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
  const db::Database& db = db::HandleFrom(c);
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
  const db::Database& db = db::HandleFrom(c);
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
  const db::Database& db = db::HandleFrom(c);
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
  const db::Database& db = db::HandleFrom(c);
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
  const db::Database& db = db::HandleFrom(c);
  if (auto st = db::DropDatabase(db); !st) return c.AbortWithError(500, st.error().message);
  c.JSON(200, json::JsonString("Success!"));
}

}  // namespace pm::server
