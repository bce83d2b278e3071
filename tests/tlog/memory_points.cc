// The data point calls of the in-memory store.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "db/data_point_store.h"
#include "memory_store.h"

namespace pm::tlog::testing {
namespace {

using Data = MemoryDatabase::Data;

// What a read of the stored document gives back, as the store keeps it.
std::optional<records::DataPoint> Stored(const records::DataPoint& dp) {
  // Passing through the real store's conversion makes later reads return the stored form instead
  // of the caller's own value.
  auto stored = db::DataPointStore::AsStored(dp);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace

// A batch of one through InsertEach, which gives it the same faults and duplicate error as the
// batch insert. The status is moved out of the temporary vector before that vector is destroyed at
// the end of the statement.
Status MemoryStore::InsertWithId(const records::DataPoint& dp) const {
  return std::move(InsertEach(Call::kInsertWithId, 1, [&](Data& d, size_t) {
                     for (const records::DataPoint& p : d.points) {
                       if (p.ID == dp.ID) return false;
                     }
                     if (auto stored = Stored(dp)) d.points.push_back(std::move(*stored));
                     return true;
                   }).front());
}

std::vector<Status> MemoryStore::InsertEachWithId(
    const std::vector<const records::DataPoint*>& dps) const {
  // Each point is checked against all stored before it, those of this batch included, so the
  // second of two with the same object id is refused while the rest still go in.
  return InsertEach(Call::kInsertEachWithId, dps.size(), [&](Data& d, size_t i) {
    for (const records::DataPoint& p : d.points) {
      if (p.ID == dps[i]->ID) return false;
    }
    if (auto stored = Stored(*dps[i])) d.points.push_back(std::move(*stored));
    return true;
  });
}

// Looks up by the header's id, not the object id that most other calls here use, and returns a
// copy of the first match.
Result<std::optional<records::DataPoint>> MemoryStore::FindOwned(std::string_view id) const {
  const Op op(*this, Call::kFindOwned);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<records::DataPoint> out;
  db_.With([&](Data& d) {
    for (const records::DataPoint& p : d.points) {
      if (p.Header.ID == id) {
        out = p;
        return;
      }
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

Status MemoryStore::NotOwned(std::string_view id) const {
  return NotFoundError("no data point " + std::string(id));
}

// An absent record is an empty optional, not an error; an error means the call itself failed.
Result<std::optional<records::DataPoint>> MemoryStore::GetByObjectId(
    const records::ObjectId& oid) const {
  const Op op(*this, Call::kGetByObjectId);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<records::DataPoint> out;
  db_.With([&](Data& d) {
    for (const records::DataPoint& p : d.points) {
      if (p.ID == oid) out = p;
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

Status MemoryStore::ReplaceByObjectId(const records::ObjectId& oid,
                                      const records::DataPoint& dp) const {
  const Op op(*this, Call::kReplaceByObjectId);
  if (!op.lands()) return std::unexpected(op.Lost());
  records::DataPoint replacement = dp;
  // The record keeps its object id whatever dp carries, so a replace cannot move it to another id.
  replacement.ID = oid;
  std::optional<records::DataPoint> stored = Stored(replacement);
  bool found = false;
  db_.With([&](Data& d) {
    for (records::DataPoint& p : d.points) {
      if (p.ID == oid && stored) {
        p = *stored;
        found = true;
      }
    }
  });
  // A lost reply is reported before the not-found check: the caller then learns nothing of whether
  // the record was there, though the replace may have landed.
  if (auto e = op.Reply()) return std::unexpected(*e);
  if (!found) return NotFoundError("not found");
  return {};
}

Status MemoryStore::DeleteByObjectId(const records::ObjectId& oid) const {
  const Op op(*this, Call::kDeleteByObjectId);
  if (!op.lands()) return std::unexpected(op.Lost());
  size_t removed = 0;
  db_.With([&](Data& d) {
    // The count is needed after the lock is released, to tell a delete that removed something from
    // one that found nothing.
    removed = std::erase_if(d.points, [&](const records::DataPoint& p) { return p.ID == oid; });
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  if (removed == 0) return NotFoundError("not found");
  return {};
}

Result<int64_t> MemoryStore::CountMadeBefore(const records::ObjectId& oid) const {
  const Op op(*this, Call::kCountMadeBefore);
  if (!op.lands()) return std::unexpected(op.Lost());
  int64_t n = 0;
  db_.With([&](Data& d) {
    for (const records::DataPoint& p : d.points) {
      // Strictly below, so the record with this oid is not counted itself; points without an
      // object id are left out.
      if (p.ID && p.ID->bytes < oid.bytes) ++n;
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return n;
}

// Looks at data points alone, where Empty looks at the log's state, intents and entries.
Result<bool> MemoryStore::HoldsAny() const {
  const Op op(*this, Call::kHoldsAny);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool any = false;
  db_.With([&](Data& d) { any = !d.points.empty(); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return any;
}

// The result follows the order of the store, not of oids. Ids without a record are passed over
// without an error, and an id given twice yields its record twice, so callers have to match
// results by id.
Result<std::vector<records::DataPoint>> MemoryStore::GetByObjectIds(
    const std::vector<records::ObjectId>& oids) const {
  const Op op(*this, Call::kGetByObjectIds);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::vector<records::DataPoint> out;
  db_.With([&](Data& d) {
    for (const records::DataPoint& p : d.points) {
      for (const records::ObjectId& oid : oids) {
        if (p.ID && p.ID->bytes == oid.bytes) out.push_back(p);
      }
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

// Removes the data points alone; the log's intents, entries and tiles stay, as do the locks.
Status MemoryStore::Drop() const {
  const Op op(*this, Call::kDrop);
  if (!op.lands()) return std::unexpected(op.Lost());
  db_.With([&](Data& d) { d.points.clear(); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

// n must be above zero, as the loop advances by it. Changes made while the batches are handed out
// do not show in them, since they come from one copy.
Status MemoryStore::ReadAllInBatches(
    size_t n, const std::function<Status(std::vector<records::DataPoint>&)>& each) const {
  const Op op(*this, Call::kReadAllInBatches);
  if (!op.lands()) return std::unexpected(op.Lost());
  // A cursor's batches: what is stored as the read begins, handed over
  // outside the store's lock (each writes to the log).
  std::vector<records::DataPoint> all;
  db_.With([&](Data& d) { all = d.points; });
  // A lost reply fails the whole read before each has seen a single batch.
  if (auto e = op.Reply()) return std::unexpected(*e);
  for (size_t first = 0; first < all.size(); first += n) {
    // The last batch may be short: 5 points with n = 2 give the ranges 0 to 2, 2 to 4 and 4 to 5.
    std::vector<records::DataPoint> batch(
        all.begin() + static_cast<std::ptrdiff_t>(first),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), first + n)));
    // An error from each ends the read and is returned as it is; batches already handled are not
    // undone.
    if (Status st = each(batch); !st) return st;
  }
  return {};
}

}  // namespace pm::tlog::testing
