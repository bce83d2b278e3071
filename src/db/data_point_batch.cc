// DataPointStore's reads of many points at once.
#include <cstring>

#include "base/names.h"
#include "db/data_point_document.h"
#include "db/data_point_store.h"

namespace pm::db {

// Fetches the points with a single "$in" query. They come back in the order the database sends
// them, not that of oids; an id without a document is left out without an error, and a repeated id
// yields its point once. Callers therefore have to match results by ID, not by position.
Result<std::vector<records::DataPoint>> DataPointStore::GetByObjectIds(
    const std::vector<records::ObjectId>& oids) const {
  std::vector<records::DataPoint> out;
  // No ids means no query and no pooled client taken.
  if (oids.empty()) return out;
  Bson filter;
  bson_t condition;
  bson_t values;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &condition);
  BSON_APPEND_ARRAY_BEGIN(&condition, "$in", &values);
  // BSON stores an array as a document whose keys are "0", "1", "2" and so on, hence the index as
  // text.
  for (size_t i = 0; i < oids.size(); ++i) {
    bson_oid_t value;
    std::memcpy(value.bytes, oids[i].bytes.data(), sizeof value.bytes);
    BSON_APPEND_OID(&values, std::to_string(i).c_str(), &value);
  }
  // Innermost first: values lives in condition's buffer and condition in the filter's, and the
  // filter is complete only when both are ended.
  bson_append_array_end(&condition, &values);
  bson_append_document_end(filter.get(), &condition);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  // Points may be large: a small first batch (later ones follow their size).
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "batchSize", 8);
  Cursor cursor = Find(points, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) out.push_back(DataPointFromDocument(doc));
  // Next returns false at the end and on a failure alike; only Status tells them apart. After a
  // failure the points already read are dropped.
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// The empty filter matches documents of every owner, not just the acting user's.
Result<bool> DataPointStore::HoldsAny() const {
  Bson filter;
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  Cursor cursor = Find(points, filter.get(), opts.get());
  const bson_t* doc = nullptr;
  if (cursor.Next(&doc)) return true;
  // Without this check a failed query would pass for an empty collection.
  if (auto st = cursor.Status(); !st) return std::unexpected(std::move(st.error()));
  return false;
}

// With n = 3 and 7 documents, each receives 3, 3 and then 1 points; an empty collection causes no
// call. The same vector is refilled for every call, so the callback may change or move out its
// points but must not keep a reference to it.
Status DataPointStore::ReadAllInBatches(
    size_t n, const std::function<Status(std::vector<records::DataPoint>&)>& each) const {
  Bson filter;
  Bson opts;
  BSON_APPEND_INT64(opts.get(), "batchSize", static_cast<int64_t>(n));
  PooledClient client = db_.Client();
  const Collection points = db_.GetCollection(client, kDataPointsCollection);
  // One find: FerretDB scans the collection for each, so batches of their
  // own finds would cost the store's size each.
  Cursor cursor = Find(points, filter.get(), opts.get());
  std::vector<records::DataPoint> batch;
  batch.reserve(n);
  const bson_t* doc = nullptr;
  while (cursor.Next(&doc)) {
    batch.push_back(DataPointFromDocument(doc));
    if (batch.size() < n) continue;
    // An error from the callback ends the read at once; batches handed over before it are not
    // undone.
    if (Status st = each(batch); !st) return st;
    batch.clear();
  }
  // Checked before the last call, so a read that broke off never hands over its partial batch.
  if (auto st = cursor.Status(); !st) return st;
  if (batch.empty()) return {};
  return each(batch);
}

}  // namespace pm::db
