#include "db/data_point_store.h"

#include <simdjson.h>

#include <algorithm>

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

}  // namespace

Status DataPointStore::Insert(records::DataPoint& dp) const {
  dp.ID = NewObjectId();
  const auto doc = ToDocument(dp);
  if (!doc) return std::unexpected(doc.error());
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  return InsertOne(points, doc->get(), false);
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
    const std::function<void(records::IdDataPoint&)>& each) const {
  Bson filter;
  AppendText(filter.get(), "header.user_id", kActingUser);

  // Oldest first. The database's sort need not keep ties in insertion order
  // (FerretDB's does not), so _id, which grows with every insert, breaks them.
  // Only the two fields a leaf keeps are sent back.
  Bson opts;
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

  PooledClient client = db_.LongReadClient();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Cursor cursor = Find(points, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    records::IdDataPoint point = IdDataPointFromDocument(doc);
    each(point);
  }
  return cursor.Status();
}

}  // namespace pm::db
