// DataPointStore: the data point handlers' way to the collection "dataPoints"
// (the nightly purge, db/gc.h, and the database reset, DropDatabase in
// db/mongo.h, reach it too). It holds one document per data point in the
// document form of the data point record. Every call takes a client from the
// handle's pool for its own length and gives it back; a store is cheap to make
// and keeps nothing between calls.
//
// Ids from paths and queries may hold bytes that are not UTF-8, while stored
// text never does (binding repairs it): an id or filter value that is not
// valid UTF-8 equals nothing, rather than reaching the record of its
// repaired form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil.h"
#include "base/error.h"
#include "db/log_storage.h"
#include "db/mongo.h"
#include "records/data_point.h"

namespace pm::db {

// What a list asks for besides the acting user's ownership. Every field left
// unset matches everything.
struct ListQuery {
  std::optional<std::string> schema_name;       // header.schema_id.name
  std::optional<std::string> schema_namespace;  // header.schema_id.namespace
  std::optional<Instant> created_on_or_after;   // header.creation_date_time >=
  std::optional<Instant> created_before;        // header.creation_date_time <
  std::optional<int64_t> offset;                // documents skipped first
  // > 0: at most limit documents; < 0: at most -limit documents, all in the
  // database's first reply (asked for as at most kMaxDataPointsPerReply,
  // db/list_paging.h); 0: no limit.
  std::optional<int64_t> limit;
};

// Also the change log's way to the data points (db::PointStorage).
class DataPointStore final : public PointStorage {
 public:
  // db outlives the store.
  explicit DataPointStore(const Database& db) : db_(db) {}

  // Gives dp a fresh ObjectId, then inserts its document (acknowledged; the
  // database alone decides which keys it takes). Already exists when the
  // database reports a duplicate key; internal when dp has no document form.
  [[nodiscard]] Status Insert(records::DataPoint& dp) const;
  // The same for a dp that already has its ObjectId.
  [[nodiscard]] Status InsertWithId(const records::DataPoint& dp) const;
  // InsertWithId of many in one insert (db::InsertEach): each gets the outcome its
  // own InsertWithId would give (success, already exists on a duplicate
  // key, its write error); a failure of the call as a whole is every one's.
  [[nodiscard]] std::vector<Status> InsertEachWithId(
      const std::vector<const records::DataPoint*>& dps) const;

  // Replaces the acting user's first document with header id id by dp's
  // document. When the acting user has no document with that id: permission
  // denied when a document of another owner (or of none) has it, else not
  // found.
  [[nodiscard]] Status Replace(std::string_view id, const records::DataPoint& dp) const;

  // Removes the acting user's first document with header id id; when there is
  // none, permission denied or not found as for Replace.
  [[nodiscard]] Status Delete(std::string_view id) const;

  // The change log's way to the same writes (tlog/change_log.h): it
  // reads the document it will change under its lock and then addresses it
  // by _id, so that what it logs is what changed.
  //
  // The acting user's first document with header id id, as Replace and
  // Delete would pick it, with its _id; nullopt when there is none.
  [[nodiscard]] Result<std::optional<records::DataPoint>> FindOwned(std::string_view id) const;
  // Replace's and Delete's refusal for an id none of the acting user's
  // documents has: permission denied or not found, as they give it.
  [[nodiscard]] Status NotOwned(std::string_view id) const;
  // The document with this _id, whatever its owner; nullopt when none.
  [[nodiscard]] Result<std::optional<records::DataPoint>> GetByObjectId(
      const records::ObjectId& oid) const;
  // Replaces the document with this _id by dp's document (without an id
  // the stored _id stays; another id is refused by the database, as for
  // Replace); not found when there is none.
  // The points of these _ids that exist, in one read (db/data_point_batch.cc).
  [[nodiscard]] Result<std::vector<records::DataPoint>> GetByObjectIds(
      const std::vector<records::ObjectId>& oids) const;
  // Whether any document, of any owner, is stored (db/data_point_batch.cc).
  [[nodiscard]] Result<bool> HoldsAny() const;
  // Every document, of every owner, in the database's order, handed to
  // each n at a time from one find (db/data_point_batch.cc).
  [[nodiscard]] Status ReadAllInBatches(
      size_t n, const std::function<Status(std::vector<records::DataPoint>&)>& each) const;
  [[nodiscard]] Status ReplaceByObjectId(const records::ObjectId& oid,
                                         const records::DataPoint& dp) const;
  // Removes the document with this _id; not found when there is none.
  [[nodiscard]] Status DeleteByObjectId(const records::ObjectId& oid) const;
  // The _ids of every document the purge removes
  // (header.additional_properties.delete is 1), of every owner.
  [[nodiscard]] Result<std::vector<records::ObjectId>> MarkedIds() const;
  // The number of documents whose _id is an ObjectId below oid: made
  // before it (its first four bytes are the seconds of its making).
  [[nodiscard]] Result<int64_t> CountMadeBefore(const records::ObjectId& oid) const;
  // The database reset (DropDatabase).
  [[nodiscard]] Status Drop() const { return DropDatabase(db_); }
  // dp as a read of its stored document gives it back (the creation time in
  // the host's zone, ...): what the read routes answer once it is stored.
  // Internal when dp has no document form.
  [[nodiscard]] static Result<records::DataPoint> AsStored(const records::DataPoint& dp);

  // The number of the acting user's documents.
  [[nodiscard]] Result<int64_t> Count() const;

  // The first document with header id id, of whichever owner: not found when
  // none is counted; internal "not found" when one was counted but is gone by
  // the time it is read.
  [[nodiscard]] Result<records::DataPoint> Get(std::string_view id) const;

  // Hands each of the acting user's documents that match q to each, in the
  // database's order, as it reads them, until each gives false (then it
  // reads no further and succeeds); the error is the read's, after the
  // documents read before it were handed over. Later batches are sized by
  // the largest document seen (db::Cursor), the first holds one, unless the
  // limit asks for a single batch.
  [[nodiscard]] Status List(const ListQuery& q,
                            const std::function<bool(const records::DataPoint&)>& each) const;
  // The same in the reduced form of the id listing.
  [[nodiscard]] Status ListIds(const ListQuery& q,
                               const std::function<bool(const records::IdDataPoint&)>& each) const;

  // Hands the acting user's data points, reduced to header id and sequence
  // number, to each, oldest creation time first, ties in insertion order
  // (_id): what a tree is built over. The database sends them in its natural
  // order with only those fields, the creation time and _id, and the order
  // is made here once all are read (a creation time that is not a date is
  // placed as MongoDB places mixed types); each may move from the record it
  // is given. count is told their number before the first is handed over,
  // so that the caller can make room once. On a failed read nothing is
  // handed over and count is not called.
  [[nodiscard]] Status ReadAllForTree(const std::function<void(size_t)>& count,
                                      const std::function<void(records::IdDataPoint&)>& each) const;

 private:
  template <typename Record, Record (*FromDocument)(const bson_t*)>
  [[nodiscard]] Status ListAs(const ListQuery& q, const std::function<bool(const Record&)>& each) const;
  [[nodiscard]] Result<std::optional<records::DataPoint>> FindFirst(const bson_t* filter) const;
  // After a write that matched none of the acting user's documents.
  [[nodiscard]] Status NothingMatched(const Collection& points, std::string_view id, Error not_found) const;

  const Database& db_;
};

}  // namespace pm::db
