// The in-memory store's calls for the life of processes, and the settles
// of many at once.
#include <algorithm>
#include <set>

#include "memory_store.h"

namespace pm::tlog::testing {
namespace {

using Data = MemoryDatabase::Data;

}  // namespace

// Settles the batch under one hold of the store's mutex and answers in the order given. The first
// state for a number wins: emplace leaves an earlier one alone, and the second of two settles of
// the same number in one batch gets false.
std::vector<Result<bool>> MemoryStore::SettleIntents(
    const std::vector<db::LogSettle>& settles) const {
  const Op op(*this, Call::kSettleIntents);
  if (!op.lands()) return std::vector<Result<bool>>(settles.size(), std::unexpected(op.Lost()));
  std::vector<Result<bool>> out;
  db_.With([&](Data& d) {
    for (const db::LogSettle& s : settles) {
      const bool first = d.settles.emplace(s.seq, s.state).second;
      // The mac is stored with the winning state alone; a late settle must not put its mac beside
      // another's state.
      if (first) d.settle_macs[s.seq] = s.mac;
      out.emplace_back(first);
    }
  });
  if (auto e = op.Reply()) return std::vector<Result<bool>>(settles.size(), std::unexpected(*e));
  return out;
}

Result<std::optional<int64_t>> MemoryStore::MacFrom(bool mark) const {
  const Op op(*this, Call::kMacFrom);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<int64_t> from;
  db_.With([&](Data& d) {
    // Marked once: one above the highest intent stored, or 1 with none. With intents up to 7 the
    // mark is 8, and later calls return 8 however many intents follow. Without mark this is a
    // plain read, which may give nothing.
    if (!d.mac_from && mark) d.mac_from = d.intents.empty() ? 1 : d.intents.rbegin()->first + 1;
    from = d.mac_from;
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return from;
}

Status MemoryStore::Leave(std::string_view instance) const {
  // Goes through Forget, so it is counted, and hit by faults, as Call::kForget.
  return Forget({std::string(instance)});
}

// Drops the heartbeats, and the lease if one of the instances holds it. Their locks stay, to be
// found through HeldBy or AbandonedLock.
Status MemoryStore::Forget(const std::vector<std::string>& instances) const {
  const Op op(*this, Call::kForget);
  if (!op.lands()) return std::unexpected(op.Lost());
  db_.With([&](Data& d) {
    for (const std::string& instance : instances) {
      if (d.lease && d.lease->first == instance) d.lease.reset();
      d.processes.erase(instance);
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Result<bool> MemoryStore::Empty() const {
  const Op op(*this, Call::kEmpty);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool empty = false;
  // Data points, locks and tiles are not looked at: a store with records but no log counts as
  // empty.
  db_.With([&](Data& d) { empty = !d.state && d.intents.empty() && d.entries.empty(); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return empty;
}

Result<db::Holdings> MemoryStore::HeldBy(const std::vector<std::string>& instances) const {
  const Op op(*this, Call::kHeldBy);
  if (!op.lands()) return std::unexpected(op.Lost());
  db::Holdings out;
  db_.With([&](Data& d) {
    // The tokens are gathered first, since an intent names its locks by token and not by holder.
    std::set<std::string> tokens;
    for (const auto& [key, lock] : d.locks) {
      if (std::ranges::find(instances, lock.holder) == instances.end()) continue;
      out.locks.push_back(db::HeldLock{key, lock.token});
      tokens.insert(lock.token);
    }
    for (const auto& [seq, in] : d.intents) {
      // A settle is kept apart from its intent, whose own state still reads pending, so both have
      // to be checked.
      if (in.state != "pending" || d.settles.contains(seq)) continue;
      // An intent may stand under two locks, and either one is enough. An empty also_token means
      // no second lock and must not match.
      if (tokens.contains(in.token) || (!in.also_token.empty() && tokens.contains(in.also_token))) {
        out.pending.push_back(in);
      }
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

Result<std::optional<db::LockHolder>> MemoryStore::FindLock(std::string_view key) const {
  const Op op(*this, Call::kFindLock);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<db::LockHolder> out;
  // Gives the holder whether or not the lock has expired or its holder is alive.
  db_.With([&](Data& d) {
    auto it = d.locks.find(std::string(key));
    if (it != d.locks.end()) out = db::LockHolder{it->second.holder, it->second.token};
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

}  // namespace pm::tlog::testing
