// The logged writes of single data points (docs/log-writes.md, "Writing a
// change"): each locks its ids, reads the record it changes, and runs its
// data write under an intent (ChangeLog::Logged).
#include <simdjson.h>

#include <utility>

#include "db/data_point_document.h"
#include "db/data_point_store.h"
#include "tlog/change_digests.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"
#include "tlog/entry.h"

namespace pm::tlog {
namespace {

// A create's lock is its own: it writes a fresh ObjectId, so no other
// change can touch its record before it is decided, and creates of one
// header id never wait for each other. The lock still makes the drop wait
// for it and decides its intent as every lock does.
std::string CreateLockKey(const records::ObjectId& oid) {
  return std::string(change_log_internal::kCreateLockPrefix) + oid.Hex();
}

bool IsUtf8(std::string_view id) { return simdjson::validate_utf8(id.data(), id.size()); }

// The store's answer to a change of an id it has no record of.
Result<db::Written> NotOwned(const db::PointStorage& points, std::string_view id) {
  Status st = points.NotOwned(id);
  if (st) return NotFoundError("not found");
  return std::unexpected(std::move(st.error()));
}

}  // namespace

std::optional<std::string> ChangeLog::Unloggable(std::string_view id,
                                                 std::optional<std::string_view> to) {
  const size_t size = tlog::LargestEntrySize(id, to);
  if (size <= tlog::kMaxBundledEntry) return std::nullopt;
  return "header id too long for the change log: its entry could be " + std::to_string(size) +
         " bytes, more than the " + std::to_string(tlog::kMaxBundledEntry) + " an entry can hold";
}

Result<ChangeLog::Held> ChangeLog::LockBoth(std::string_view id, std::string_view to) {
  std::string first = change_log_internal::IdLockKey(id);
  std::string second = change_log_internal::IdLockKey(to);
  if (first == second) return Lock(first);
  if (second < first) std::swap(first, second);
  auto held = Lock(first);
  if (!held) return held;
  // The first lock already holds any drop off until this change is done.
  auto also = Lock(second, false);
  if (!also) {
    Unlock(*held);
    return std::unexpected(std::move(also.error()));
  }
  held->also = std::move(also->lock);
  return held;
}

Result<db::Written> ChangeLog::Create(records::DataPoint& dp) {
  if (auto why = Unloggable(dp.Header.ID)) return InvalidArgumentError(std::move(*why));
  dp.ID = db::NewObjectId();
  auto held = Lock(CreateLockKey(*dp.ID));
  if (!held) return std::unexpected(std::move(held.error()));
  Result<db::Written> st = [&]() -> Result<db::Written> {
    auto stored = db::DataPointStore::AsStored(dp);
    if (!stored) return std::unexpected(std::move(stored.error()));
    db::LogIntent intent;
    intent.kind = "create";
    intent.id = dp.Header.ID;
    intent.oid = dp.ID->Hex();
    if (Status st = DescribeChange(intent, nullptr, &*stored); !st) {
      return std::unexpected(st.error());
    }
    return Logged(
        *held, std::move(intent), [&] { return points_.InsertWithId(dp); }, &dp);
  }();
  Unlock(*held);
  return st;
}

Result<db::Written> ChangeLog::Replace(std::string_view id, const records::DataPoint& dp) {
  // Can change nothing: answered as the store answers, holding no lock.
  if (!IsUtf8(id)) return NotOwned(points_, id);
  const std::string& to = dp.Header.ID;
  const bool moves = to != id;
  if (auto why = Unloggable(id, moves ? std::optional<std::string_view>(to) : std::nullopt)) {
    return InvalidArgumentError(std::move(*why));
  }
  auto held = LockBoth(id, to);
  if (!held) return std::unexpected(std::move(held.error()));
  Result<db::Written> st = [&]() -> Result<db::Written> {
    auto before = points_.FindOwned(id);
    if (!before) return std::unexpected(std::move(before.error()));
    if (!before->has_value()) return NotOwned(points_, id);
    const records::ObjectId oid = *(*before)->ID;
    records::DataPoint replacement = dp;
    replacement.ID = oid;
    auto stored = db::DataPointStore::AsStored(replacement);
    if (!stored) return std::unexpected(std::move(stored.error()));
    db::LogIntent intent;
    intent.kind = "replace";
    intent.id = std::string(id);
    if (moves) intent.to = to;
    intent.oid = oid.Hex();
    if (Status st = DescribeChange(intent, &**before, &*stored); !st) {
      return std::unexpected(st.error());
    }
    return Logged(*held, std::move(intent), [&] { return points_.ReplaceByObjectId(oid, dp); });
  }();
  Unlock(*held);
  return st;
}

Result<db::Written> ChangeLog::Delete(std::string_view id) {
  if (!IsUtf8(id)) return NotOwned(points_, id);
  if (auto why = Unloggable(id)) return InvalidArgumentError(std::move(*why));
  auto held = Lock(change_log_internal::IdLockKey(id));
  if (!held) return std::unexpected(std::move(held.error()));
  Result<db::Written> st = [&]() -> Result<db::Written> {
    auto before = points_.FindOwned(id);
    if (!before) return std::unexpected(std::move(before.error()));
    if (!before->has_value()) return NotOwned(points_, id);
    const records::ObjectId oid = *(*before)->ID;
    db::LogIntent intent;
    intent.kind = "delete";
    intent.id = std::string(id);
    intent.oid = oid.Hex();
    if (Status st = DescribeChange(intent, &**before, nullptr); !st) {
      return std::unexpected(st.error());
    }
    return Logged(*held, std::move(intent), [&] { return points_.DeleteByObjectId(oid); });
  }();
  Unlock(*held);
  return st;
}


Result<db::Written> ChangeLog::Drop() {
  auto held = Lock(change_log_internal::kDropLock);
  if (!held) return std::unexpected(std::move(held.error()));
  db::LogIntent intent;
  intent.kind = "drop";
  intent.version = kEntryVersion;
  // The ObjectId of the drop's moment: recovery asks whether any point
  // older than it is left.
  intent.oid = db::NewObjectId().Hex();
  auto st = Logged(*held, std::move(intent), [&] { return points_.Drop(); });
  Unlock(*held);
  return st;
}

}  // namespace pm::tlog
