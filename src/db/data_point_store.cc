#include "db/data_point_store.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/chunked_vector.h"
#include "base/names.h"
#include "db/bson_fields.h"
#include "db/data_point_document.h"
#include "db/list_paging.h"

namespace pm::db {
namespace {

// "key equal to value". Stored text is always valid UTF-8 (binding repairs
// it), so a value from a path or query that is not can equal nothing: it
// becomes a condition no document meets ("$in" of no values) rather than a
// comparison with its repaired form, which would reach another record.
void AppendTextEquals(bson_t* doc, const char* key, std::string_view value) {
  if (simdjson::validate_utf8(value.data(), value.size())) return AppendText(doc, key, value);
  bson_t condition;
  bson_t no_values;
  bson_append_document_begin(doc, key, -1, &condition);
  bson_append_array_begin(&condition, "$in", -1, &no_values);
  bson_append_array_end(&condition, &no_values);
  bson_append_document_end(doc, &condition);
}

void AppendActingUser(bson_t* doc) { AppendText(doc, "header.user_id", kActingUser); }

Bson ById(std::string_view id) {
  Bson filter;
  AppendTextEquals(filter.get(), "header.id", id);
  return filter;
}

// "header.id" equal to id, owned by anyone but the acting user (a document
// without an owner included).
Bson OthersById(std::string_view id) {
  Bson filter = ById(id);
  bson_t not_acting_user;
  bson_append_document_begin(filter.get(), "header.user_id", -1, &not_acting_user);
  AppendText(&not_acting_user, "$ne", kActingUser);
  bson_append_document_end(filter.get(), &not_acting_user);
  return filter;
}

// "header.id" equal to id, restricted to the acting user's documents.
Bson OwnedById(std::string_view id) {
  Bson filter = ById(id);
  AppendActingUser(filter.get());
  return filter;
}

Bson ByObjectId(const records::ObjectId& oid) {
  bson_oid_t value;
  std::memcpy(value.bytes, oid.bytes.data(), sizeof value.bytes);
  Bson filter;
  BSON_APPEND_OID(filter.get(), "_id", &value);
  return filter;
}

Bson ListFilter(const ListQuery& q) {
  Bson filter;
  AppendActingUser(filter.get());
  if (q.schema_name) AppendTextEquals(filter.get(), "header.schema_id.name", *q.schema_name);
  if (q.schema_namespace) {
    AppendTextEquals(filter.get(), "header.schema_id.namespace", *q.schema_namespace);
  }
  if (q.created_on_or_after || q.created_before) {
    bson_t range;
    bson_append_document_begin(filter.get(), "header.creation_date_time", -1, &range);
    if (q.created_on_or_after) {
      bson_append_date_time(&range, "$gte", -1, q.created_on_or_after->UnixMillis());
    }
    if (q.created_before) bson_append_date_time(&range, "$lt", -1, q.created_before->UnixMillis());
    bson_append_document_end(filter.get(), &range);
  }
  return filter;
}

Bson ListOptions(const ListQuery& q) {
  Bson opts;
  bool single_batch = false;
  if (q.offset) BSON_APPEND_INT64(opts.get(), "skip", *q.offset);
  if (q.limit && *q.limit > 0) {
    BSON_APPEND_INT64(opts.get(), "limit", *q.limit);
  } else if (q.limit && *q.limit < 0) {
    // At most -limit documents, all in the first reply of the database. No
    // reply holds more than kMaxDataPointsPerReply, so asking for more
    // changes no answer; it only makes FerretDB reserve a batch of that size
    // up front. Skip and a positive limit reserve nothing.
    const int64_t wanted = std::min(-*q.limit, kMaxDataPointsPerReply);
    BSON_APPEND_INT64(opts.get(), "limit", wanted);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    BSON_APPEND_INT64(opts.get(), "batchSize", wanted);
    single_batch = true;
  }
  // Data points may be large (up to 16 MiB): the first batch holds one, and
  // the cursor sizes the later ones by what it has seen (Cursor), so that no
  // reply of the database, and no read buffer of its connection, grows far
  // beyond the largest document. The order of the documents stays.
  if (!single_batch) BSON_APPEND_INT64(opts.get(), "batchSize", 1);
  return opts;
}

// A value of a sort key, ordered as MongoDB orders values of mixed types: by
// the type's place in its canonical order first (absent and null lowest,
// then numbers, text, documents, arrays, binary, ObjectId, booleans, dates,
// timestamps), then by value: numbers by magnitude, text and binary and
// ObjectIds by their bytes, booleans false first, dates and timestamps by
// time. Documents, arrays and the rarer types compare equal among
// themselves. The service writes every creation time as a date and every
// _id as an ObjectId; the rest only orders another program's documents.
struct SortValue {
  int rank = 1;
  double number = 0;
  int64_t integer = 0;
  std::string bytes;
};

SortValue SortValueOf(const bson_iter_t* it) {
  SortValue v;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_MINKEY: v.rank = 0; break;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      v.rank = 2;
      v.number = bson_iter_as_double(it);
      break;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      v.rank = 3;
      uint32_t len = 0;
      const char* text = BSON_ITER_HOLDS_UTF8(it) ? bson_iter_utf8(it, &len) : bson_iter_symbol(it, &len);
      v.bytes.assign(text, len);
      break;
    }
    case BSON_TYPE_DOCUMENT: v.rank = 4; break;
    case BSON_TYPE_ARRAY: v.rank = 5; break;
    case BSON_TYPE_BINARY: {
      v.rank = 6;
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      v.bytes.assign(reinterpret_cast<const char*>(data), len);
      break;
    }
    case BSON_TYPE_OID:
      v.rank = 7;
      v.bytes.assign(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12);
      break;
    case BSON_TYPE_BOOL:
      v.rank = 8;
      v.integer = bson_iter_bool(it) ? 1 : 0;
      break;
    case BSON_TYPE_DATE_TIME:
      v.rank = 9;
      v.integer = bson_iter_date_time(it);
      break;
    case BSON_TYPE_TIMESTAMP: {
      v.rank = 10;
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      v.integer = (static_cast<int64_t>(t) << 32) | i;
      break;
    }
    case BSON_TYPE_REGEX: v.rank = 11; break;
    case BSON_TYPE_MAXKEY: v.rank = 12; break;
    default: v.rank = 1; break;  // null, undefined
  }
  return v;
}

int Compare(const SortValue& a, const SortValue& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.number != b.number) return a.number < b.number ? -1 : 1;
  if (a.integer != b.integer) return a.integer < b.integer ? -1 : 1;
  const int c = a.bytes.compare(b.bytes);
  return (c > 0) - (c < 0);
}

// A data point of a tree read with the keys of its place among the others.
struct PlacedPoint {
  SortValue created;  // header.creation_date_time
  SortValue id;       // _id
  records::IdDataPoint point;
};

PlacedPoint PlacedPointFromDocument(const bson_t* doc) {
  PlacedPoint p;
  p.point = IdDataPointFromDocument(doc);
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) p.id = SortValueOf(&it);
  if (bson_iter_init(&it, doc)) {
    bson_iter_t created;
    if (bson_iter_find_descendant(&it, "header.creation_date_time", &created)) {
      p.created = SortValueOf(&created);
    }
  }
  return p;
}

}  // namespace

Status DataPointStore::Insert(records::DataPoint& dp) const {
  dp.ID = NewObjectId();
  return InsertWithId(dp);
}

Status DataPointStore::InsertWithId(const records::DataPoint& dp) const {
  const auto doc = ToDocument(dp);
  if (!doc) return std::unexpected(doc.error());
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return InsertOne(points, doc->get(), false);
}

std::vector<Status> DataPointStore::InsertEachWithId(
    const std::vector<const records::DataPoint*>& dps) const {
  // Alone, the single insert itself.
  if (dps.size() == 1) return {InsertWithId(*dps.front())};
  std::vector<Status> out(dps.size());
  std::vector<Bson> docs;
  std::vector<size_t> inserted;  // the index in dps of each of docs
  for (size_t i = 0; i < dps.size(); ++i) {
    auto doc = ToDocument(*dps[i]);
    if (!doc) {
      out[i] = std::unexpected(doc.error());
      continue;
    }
    docs.push_back(std::move(*doc));
    inserted.push_back(i);
  }
  if (docs.empty()) return out;
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  std::vector<Status> each = InsertEach(points, docs, false);
  for (size_t j = 0; j < inserted.size(); ++j) out[inserted[j]] = std::move(each[j]);
  return out;
}

Status DataPointStore::NothingMatched(const Collection& points, std::string_view id,
                                      Error not_found) const {
  // Only another owner's document may count: one of the acting user's,
  // stored by a create that ran meanwhile, says nothing about access.
  const Bson other_owners = OthersById(id);
  auto others = CountDocuments(points, other_owners.get());
  if (!others) return std::unexpected(std::move(others.error()));
  if (*others > 0) return PermissionDeniedError("data point " + std::string(id) + " has another owner");
  return std::unexpected(std::move(not_found));
}

Status DataPointStore::Replace(std::string_view id, const records::DataPoint& dp) const {
  const Bson filter = OwnedById(id);
  const auto doc = ToDocument(dp);
  if (!doc) return std::unexpected(doc.error());
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Status st = ReplaceOne(points, filter.get(), doc->get(), false);
  if (!st && st.error().code == ErrorCode::kNotFound) {
    return NothingMatched(points, id, std::move(st.error()));
  }
  return st;
}

Status DataPointStore::Delete(std::string_view id) const {
  const Bson filter = OwnedById(id);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Status st = DeleteOne(points, filter.get());
  if (!st && st.error().code == ErrorCode::kNotFound) {
    return NothingMatched(points, id, std::move(st.error()));
  }
  return st;
}

Result<std::optional<records::DataPoint>> DataPointStore::FindOwned(std::string_view id) const {
  const Bson filter = OwnedById(id);
  return FindFirst(filter.get());
}

Status DataPointStore::NotOwned(std::string_view id) const {
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return NothingMatched(points, id, Error{ErrorCode::kNotFound, "not found"});
}

Result<std::optional<records::DataPoint>> DataPointStore::GetByObjectId(
    const records::ObjectId& oid) const {
  const Bson filter = ByObjectId(oid);
  return FindFirst(filter.get());
}

Result<std::optional<records::DataPoint>> DataPointStore::FindFirst(const bson_t* filter) const {
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  BSON_APPEND_INT64(opts.get(), "batchSize", 1);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Cursor cursor = Find(points, filter, opts.get());
  const bson_t* doc = nullptr;
  if (cursor.Next(&doc)) return std::optional<records::DataPoint>(DataPointFromDocument(doc));
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return std::optional<records::DataPoint>();
}

Status DataPointStore::ReplaceByObjectId(const records::ObjectId& oid,
                                         const records::DataPoint& dp) const {
  const Bson filter = ByObjectId(oid);
  const auto doc = ToDocument(dp);
  if (!doc) return std::unexpected(doc.error());
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return ReplaceOne(points, filter.get(), doc->get(), false);
}

Status DataPointStore::DeleteByObjectId(const records::ObjectId& oid) const {
  const Bson filter = ByObjectId(oid);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return DeleteOne(points, filter.get());
}

Result<std::vector<records::ObjectId>> DataPointStore::MarkedIds() const {
  Bson filter;
  BSON_APPEND_INT32(filter.get(), "header.additional_properties.delete", 1);
  Bson opts;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_document_end(opts.get(), &projection);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Cursor cursor = Find(points, filter.get(), opts.get());
  std::vector<records::ObjectId> ids;
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    bson_iter_t it;
    // A document another program stored with an _id of another type cannot
    // be addressed as an ObjectId; it is left for a remove by filter.
    if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) continue;
    records::ObjectId id;
    std::memcpy(id.bytes.data(), bson_iter_oid(&it)->bytes, id.bytes.size());
    ids.push_back(id);
  }
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return ids;
}

Result<int64_t> DataPointStore::CountMadeBefore(const records::ObjectId& oid) const {
  bson_oid_t bound;
  std::memcpy(bound.bytes, oid.bytes.data(), sizeof bound.bytes);
  Bson filter;
  bson_t range;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
  BSON_APPEND_OID(&range, "$lt", &bound);
  bson_append_document_end(filter.get(), &range);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return CountDocuments(points, filter.get());
}

Result<records::DataPoint> DataPointStore::AsStored(const records::DataPoint& dp) {
  const auto doc = ToDocument(dp);
  if (!doc) return std::unexpected(doc.error());
  return DataPointFromDocument(doc->get());
}

Result<int64_t> DataPointStore::Count() const {
  Bson filter;
  AppendActingUser(filter.get());
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return CountDocuments(points, filter.get());
}

Result<records::DataPoint> DataPointStore::Get(std::string_view id) const {
  const Bson filter = ById(id);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  auto n = CountDocuments(points, filter.get());
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return NotFoundError("no data point " + std::string(id));

  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  Cursor cursor = Find(points, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  if (!cursor.Next(&doc)) {
    if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
    return InternalError("not found");
  }
  return DataPointFromDocument(doc);
}

template <typename Record, Record (*FromDocument)(const bson_t*)>
Status DataPointStore::ListAs(const ListQuery& q,
                              const std::function<bool(const Record&)>& each) const {
  const Bson filter = ListFilter(q);
  const Bson opts = ListOptions(q);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Cursor cursor = Find(points, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    if (!each(FromDocument(doc))) return {};
  }
  return cursor.Status();
}

Status DataPointStore::List(const ListQuery& q,
                            const std::function<bool(const records::DataPoint&)>& each) const {
  return ListAs<records::DataPoint, DataPointFromDocument>(q, each);
}

Status DataPointStore::ListIds(const ListQuery& q,
                               const std::function<bool(const records::IdDataPoint&)>& each) const {
  return ListAs<records::IdDataPoint, IdDataPointFromDocument>(q, each);
}

Status DataPointStore::ReadAllForTree(
    const std::function<void(size_t)>& count,
    const std::function<void(records::IdDataPoint&)>& each) const {
  Bson filter;
  AppendText(filter.get(), "header.user_id", kActingUser);

  // Oldest first, ties by _id, which grows with every insert (the database's
  // sort need not keep ties in insertion order; FerretDB's does not). The
  // order is made here, not by the database: FerretDB sorts the whole result
  // in memory at its full size before it sends the first document, about
  // 10 KiB per data point (over 17 GiB at a million, where it ran out
  // of memory), while in natural order it held 250 MiB at a million. Only
  // what a leaf and its place need is sent back.
  Bson opts;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  BSON_APPEND_INT32(&projection, "header.id", 1);
  BSON_APPEND_INT32(&projection, "header.additional_properties.sequence_id", 1);
  BSON_APPEND_INT32(&projection, "header.creation_date_time", 1);
  bson_append_document_end(opts.get(), &projection);

  // Gathered in chunks: their number is known only at the end.
  ChunkedVector<PlacedPoint> points;
  {
    PooledClient client = db_.LongReadClient();
    const Collection collection = db_.GetCollection(client, kDataPointsCollection);
    Cursor cursor = Find(collection, filter.get(), opts.get());
    const bson_t* doc = nullptr;
    while (cursor.Next(&doc)) points.push_back(PlacedPointFromDocument(doc));
    if (auto st = cursor.Status(); !st) return st;
  }
  // The order is sorted as positions, so that the sort's own room is 4 bytes
  // a point; stable, so that keys that compare equal (only _ids of rare
  // types) keep the database's order.
  std::vector<uint32_t> order(points.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto before = [&points](uint32_t a, uint32_t b) {
    if (const int c = Compare(points[a].created, points[b].created); c != 0) return c < 0;
    return Compare(points[a].id, points[b].id) < 0;
  };
  // Data points are mostly stored in the order of their creation times: one
  // look along them then spares the sort's many passes.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::stable_sort(order.begin(), order.end(), before);
  }
  count(points.size());
  for (const uint32_t i : order) each(points[i].point);
  return {};
}

}  // namespace pm::db
