// Recovery (docs/log-integration.md, R): a pending intent of a writer that is gone,
// decided from the store and settled; one by one as locks are taken over
// or the walk meets them, or all of a dead process's at once.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "tlog/change_digests.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"

namespace pm::tlog {
namespace {

using change_log_internal::kBaselineKind;
using change_log_internal::kBaselineLock;
using change_log_internal::kDone;
using change_log_internal::kVoid;

std::optional<records::ObjectId> ParseObjectId(std::string_view hex) {
  auto bytes = codec::HexDecode(hex);
  records::ObjectId id;
  if (!bytes || bytes->size() != id.bytes.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

// The decision of a create, replace or delete from its point as stored now.
std::string DecideFrom(const db::LogIntent& in, const records::DataPoint* now) {
  if (in.kind == "create") return std::string(now != nullptr ? kDone : kVoid);
  if (in.kind == "delete") return std::string(now != nullptr ? kVoid : kDone);
  if (in.kind == "replace") {
    if (now == nullptr) return std::string(kVoid);
    // An intent stored before version 2 holds the digest of the JSON form.
    if (in.version == 1) return std::string(JsonRecordDigest(*now) == in.after ? kDone : kVoid);
    auto digest = RecordDigest(*now);
    return std::string(digest && *digest == in.after ? kDone : kVoid);
  }
  return std::string(kVoid);
}

}  // namespace

Status ChangeLog::RecoverAbandoned(const std::string& key, const std::string& token) const {
  auto pending = log_.PendingUnder(key, token);
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (const db::LogIntent& intent : *pending) {
    if (auto decided = Recover(intent); !decided) return std::unexpected(decided.error());
  }
  return {};
}

Result<std::string> ChangeLog::Decide(const db::LogIntent& in) const {
  // A forged or altered intent is decided void whatever the store holds, so
  // that no settle made here vouches for it (the walk refuses it anyway).
  if (Unauthentic(in)) return std::string(kVoid);
  // Done only by its writer's release of the baseline's lock, once the
  // whole store is claimed: the store cannot tell whether it was.
  if (in.kind == kBaselineKind) return std::string(kVoid);
  if (in.kind == "drop") {
    auto oid = ParseObjectId(in.oid);
    if (!oid) return InternalError("drop intent without its time");
    auto older = points_.CountMadeBefore(*oid);
    if (!older) return std::unexpected(std::move(older.error()));
    return std::string(*older == 0 ? kDone : kVoid);
  }
  auto oid = ParseObjectId(in.oid);
  if (!oid) return std::string(kVoid);
  auto now = points_.GetByObjectId(*oid);
  if (!now) return std::unexpected(std::move(now.error()));
  return DecideFrom(in, now->has_value() ? &**now : nullptr);
}

Result<std::optional<std::string>> ChangeLog::SettleFromStore(const db::LogIntent& in) const {
  auto decided = Decide(in);
  if (!decided) return std::unexpected(std::move(decided.error()));
  auto settled = log_.SettleIntent(in.seq, *decided, SettleMac(in, *decided));
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*decided));
}

Result<std::string> ChangeLog::Recover(const db::LogIntent& in) const {
  auto decided = SettleFromStore(in);
  if (!decided) return std::unexpected(std::move(decided.error()));
  if (decided->has_value()) return std::move(**decided);
  // Someone else settled it first: theirs stands.
  auto again = log_.GetIntent(in.seq);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!again->has_value()) return InternalError("intent " + std::to_string(in.seq) + " vanished");
  return (*again)->state;
}

Status ChangeLog::RecoverDead(const std::vector<std::string>& dead) const {
  auto held = log_.HeldBy(dead);
  if (!held) return std::unexpected(std::move(held.error()));
  if (held->locks.empty()) return {};
  // Their locks still stand, so nobody has changed these points since: the
  // store as they left it, read once for all their intents.
  std::vector<records::ObjectId> oids;
  for (const db::LogIntent& in : held->pending) {
    if (in.kind == "drop" || in.kind == kBaselineKind) continue;
    if (auto oid = ParseObjectId(in.oid)) oids.push_back(*oid);
  }
  auto points = points_.GetByObjectIds(oids);
  if (!points) return std::unexpected(std::move(points.error()));
  std::map<std::string, const records::DataPoint*> by_oid;
  for (const records::DataPoint& dp : *points) {
    if (dp.ID) by_oid[dp.ID->Hex()] = &dp;
  }
  std::vector<db::LogSettle> settles;
  settles.reserve(held->pending.size());
  for (const db::LogIntent& in : held->pending) {
    Result<std::string> decided = std::string(kVoid);  // an _id that names no point
    if (Unauthentic(in)) {
      // void, as Decide has it
    } else if (in.kind == "drop" || in.kind == kBaselineKind) {
      decided = Decide(in);
    } else if (ParseObjectId(in.oid)) {
      auto it = by_oid.find(in.oid);
      decided = DecideFrom(in, it != by_oid.end() ? it->second : nullptr);
    }
    if (!decided) return std::unexpected(std::move(decided.error()));
    settles.push_back(db::LogSettle{in.seq, *decided, SettleMac(in, *decided)});
  }
  // Settled (by this or by a first settle that stands) before their locks
  // go: a token gone reads as released, an unsettled intent of a released
  // token as done.
  for (Result<bool>& settled : log_.SettleIntents(settles)) {
    if (!settled) return std::unexpected(std::move(settled.error()));
  }
  // An unfinished baseline's lock stays: the start that follows (this one's
  // or another's) records the baseline again before anyone serves.
  std::erase_if(held->locks, [](const db::HeldLock& l) { return l.key == kBaselineLock; });
  return log_.UnlockAll(held->locks);
}

}  // namespace pm::tlog
