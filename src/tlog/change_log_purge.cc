// The purge's removals through the change log (docs/log-writes.md, "The purge"):
// every marked point is removed, each under its id's lock; a removal is
// logged as a delete when the log holds the point, and a point the log
// does not hold (written by other means) is removed without an entry and
// reported, so that the log never publishes a change of a record it never
// had.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "metrics/log_alarms.h"
#include "tlog/change_digests.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"
#include "tlog/entry.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

using change_log_internal::kVoid;

// Intents read per page when the waiting ones are read.
constexpr int64_t kIntentPage = 8192;

// The last published change of a marked point: its index and the digest it
// leaves (nullopt: removed).
struct LastChange {
  uint64_t index = 0;
  std::optional<std::string> digest;
};

}  // namespace

Result<std::map<std::string, ChangeLog::LoggedPoint>> ChangeLog::LoggedPoints(
    const std::vector<records::DataPoint>& points) const {
  std::map<std::string, LoggedPoint> out;
  std::map<std::string, std::vector<std::string>> by_header_id;
  for (const records::DataPoint& dp : points) {
    if (!dp.ID) continue;
    out[dp.ID->Hex()] = LoggedPoint{};
    by_header_id[dp.Header.ID].push_back(dp.ID->Hex());
  }
  auto inexact = [&out](const std::string& oid) { out[oid] = LoggedPoint{true, false, ""}; };
  // The waiting intents before the published entries: one walked in
  // between is among the entries read after.
  std::set<std::string> waiting;
  for (int64_t from = 1;;) {
    auto page = log_.IntentsFrom(from, kIntentPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const db::LogIntent& in : *page) {
      if (in.state != kVoid && out.contains(in.oid)) waiting.insert(in.oid);
    }
    if (static_cast<int64_t>(page->size()) < kIntentPage) break;
    from = page->back().seq + 1;
  }
  auto state = log_.State();
  if (!state) return std::unexpected(std::move(state.error()));
  const auto size = static_cast<uint64_t>(state->size);
  std::map<std::string, LastChange> last;
  std::optional<uint64_t> last_drop;
  std::set<std::string> old_named;  // named by entries of version 1 (no ObjectId)
  auto apply = [&](uint64_t index, std::string_view text) {
    if (index >= size) return;  // written by a pass that has not moved the state
    auto e = ParseEntry(text);
    if (!e || e->kind == EntryKind::kVoid) return;
    if (e->kind == EntryKind::kDrop) {
      last_drop = std::max(last_drop.value_or(0), index);
      return;
    }
    if (e->version == 1) {
      for (const auto* id : {&e->id, &e->to}) {
        if (!*id) continue;
        if (auto it = by_header_id.find(**id); it != by_header_id.end()) {
          old_named.insert(it->second.begin(), it->second.end());
        }
      }
      return;
    }
    if (!e->oid || !out.contains(*e->oid)) return;
    LastChange change{index, std::nullopt};
    if (e->kind != EntryKind::kDelete && e->after) change.digest = codec::HexEncode(*e->after);
    auto [it, fresh] = last.emplace(*e->oid, change);
    if (!fresh && it->second.index < index) it->second = change;
  };
  auto bundle = [&](uint64_t index, std::string_view bytes) -> Status {
    auto entries = ParseEntryBundle(bytes);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (size_t k = 0; k < entries->size(); ++k) apply(index * kTileWidth + k, (*entries)[k]);
    return {};
  };
  Status scanned = log_.ScanFullBundles([&](std::string_view path, std::string_view bytes) {
    auto address = ParseTilePath(path);
    if (!address || !address->entries || address->width != kTileWidth) return Status();
    return bundle(address->index, bytes);
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (const auto width = static_cast<uint32_t>(size % kTileWidth); width != 0) {
    auto partial = log_.GetTile(EntriesPath(size / kTileWidth, width));
    if (!partial) return std::unexpected(std::move(partial.error()));
    if (!partial->has_value()) {
      return NotFoundError("no partial entry bundle of size " + std::to_string(size));
    }
    if (Status st = bundle(size / kTileWidth, **partial); !st) return std::unexpected(st.error());
  }
  for (const auto& [oid, change] : last) {
    const bool dropped = last_drop && *last_drop > change.index;
    if (change.digest && !dropped) out[oid] = LoggedPoint{true, true, *change.digest};
  }
  for (const std::string& oid : old_named) inexact(oid);
  for (const std::string& oid : waiting) inexact(oid);
  return out;
}

std::vector<Status> ChangeLog::RemoveMarked(const std::vector<records::ObjectId>& oids) {
  // What the log holds of them, read once for the whole purge; without it
  // every removal is logged, as the log cannot tell.
  std::optional<std::map<std::string, LoggedPoint>> known;
  auto points = points_.GetByObjectIds(oids);
  if (points) {
    auto logged = LoggedPoints(*points);
    if (logged) {
      known = std::move(*logged);
    } else {
      points = std::unexpected(std::move(logged.error()));
    }
  }
  if (!points) {
    err_.Write("change log: the purge cannot tell which of its points the log holds (" +
               points.error().message + "): every removal is logged\n");
  }
  std::vector<Status> out;
  out.reserve(oids.size());
  for (const records::ObjectId& oid : oids) {
    const LoggedPoint* mine = nullptr;
    if (known) {
      if (auto it = known->find(oid.Hex()); it != known->end()) mine = &it->second;
    }
    out.push_back(RemoveOneMarked(oid, mine));
  }
  return out;
}

Status ChangeLog::RemoveOneMarked(const records::ObjectId& oid, const LoggedPoint* known) {
  auto first = points_.GetByObjectId(oid);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->has_value()) return {};
  // A point stored before the bound, with an id the log cannot hold, stays
  // (the drop removes it).
  if (auto why = Unloggable((*first)->Header.ID)) return InvalidArgumentError(std::move(*why));
  auto held = Lock(change_log_internal::IdLockKey((*first)->Header.ID));
  if (!held) return std::unexpected(std::move(held.error()));
  Status st = [&]() -> Status {
    // Read again under the lock: a replace may have cleared the mark.
    auto before = points_.GetByObjectId(oid);
    if (!before) return std::unexpected(std::move(before.error()));
    if (!before->has_value() || (*before)->Header.ID != (*first)->Header.ID ||
        (*before)->Header.AdditionalProperties.Delete != 1) {
      return {};
    }
    const std::string named = "_id " + oid.Hex() + " (header id " + (*before)->Header.ID + ")";
    if (known != nullptr && !known->held) {
      // Never the log's: removed, and no entry says it was there.
      Status removed = points_.DeleteByObjectId(oid);
      if (!removed && removed.error().code == ErrorCode::kNotFound) return {};
      if (!removed) return removed;
      metrics::CountPurgedUnseen();
      err_.Write("change log: the purge removed " + named +
                 ", which the log does not hold (written by other means): no entry is "
                 "published for it\n");
      return {};
    }
    db::LogIntent intent;
    intent.kind = "delete";
    intent.id = (*before)->Header.ID;
    intent.oid = oid.Hex();
    if (Status st = DescribeChange(intent, &**before, nullptr); !st) return st;
    if (known != nullptr && known->exact && known->digest != intent.before) {
      metrics::CountPurgedUnseen();
      err_.Write("change log: the purge removes " + named +
                 ", whose record is not the one the log holds (altered by other means): its "
                 "delete is published\n");
    }
    auto removed =
        Logged(*held, std::move(intent), [&] { return points_.DeleteByObjectId(oid); });
    if (!removed && removed.error().code != ErrorCode::kNotFound) {
      return std::unexpected(std::move(removed.error()));
    }
    return {};
  }();
  Unlock(*held);
  return st;
}

}  // namespace pm::tlog
