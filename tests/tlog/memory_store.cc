// The log database's calls of the in-memory store.
#include "memory_store.h"

#include <algorithm>
#include <utility>

#include "db/log_store.h"
#include "tlog/tile.h"

namespace pm::tlog::testing {

using Data = MemoryDatabase::Data;

namespace {

// A lock's holder is alive to the reader self always, else by its heartbeat.
bool Alive(const Data& d, const std::string& self, const std::string& holder, int64_t now) {
  // Callers pass an empty self to have the heartbeat alone decide.
  if (!self.empty() && holder == self) return true;
  auto it = d.processes.find(holder);
  // A heartbeat that expires exactly at now no longer counts, and a process without one is dead.
  return it != d.processes.end() && it->second > now;
}

}  // namespace

// Replaces the earlier expiry even with a sooner one; the time is the caller's, not read from a
// clock here.
Status MemoryStore::Heartbeat(std::string_view instance, int64_t expires_ms) const {
  const Op op(*this, Call::kHeartbeat);
  if (!op.lands()) return std::unexpected(op.Lost());
  db_.With([&](Data& d) { d.processes[std::string(instance)] = expires_ms; });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Result<bool> MemoryStore::IsAlive(std::string_view instance, int64_t now_ms) const {
  // Answered before an Op is made, so asking about oneself is not counted, meets no fault and
  // works even when cut off.
  if (instance == self_) return true;
  const Op op(*this, Call::kIsAlive);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool alive = false;
  db_.With([&](Data& d) { alive = Alive(d, {}, std::string(instance), now_ms); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return alive;
}

// Every Op asks Enter for its step once, when it is made. The calls then follow one order: lands,
// the work in With, Reply. An action in between runs here, after Enter has let go of the mutex, so
// it can make store calls of its own; for kInterleave it waits for Between.
MemoryStore::Op::Op(const MemoryStore& store, Call call)
    : store_(store), call_(call), step_(store.db_.Enter(call, store.self_)) {
  if (step_.between && step_.fault != Fault::kInterleave) step_.between();
}

// Whether the call's work reaches the data. With kReplyLost, kCrashAfter and kCut it does although
// the caller gets an error, which is how a test produces a write of unknown outcome. Any other
// fault except kInterleave stops the call before it touches anything.
bool MemoryStore::Op::lands() const {
  return !step_.fault || *step_.fault == Fault::kReplyLost || *step_.fault == Fault::kCrashAfter ||
         *step_.fault == Fault::kInterleave || *step_.fault == Fault::kCut;
}

Error MemoryStore::Op::Lost() const {
  return Error{ErrorCode::kUnavailable, "connection lost in call " + std::to_string(int(call_))};
}

// Must come after the work: for kCrashAfter this is where the process is cut off, its write
// already made. Lost gives the same error as for a call that never landed, so the caller cannot
// tell the two apart.
std::optional<Error> MemoryStore::Op::Reply() const {
  if (!step_.fault || *step_.fault == Fault::kInterleave) return std::nullopt;
  if (*step_.fault == Fault::kCrashAfter) store_.db_.Cut(store_.self_);
  return Lost();
}

// Runs another writer's action in the gap between a call's read and its write. Only calls made of
// two steps use it; it does nothing for other faults, whose action has already run in the
// constructor.
void MemoryStore::Op::Between() const {
  if (step_.fault == Fault::kInterleave && step_.between) step_.between();
}

// Shared by the batch inserts: insert puts in item i and returns false if its key is taken. A
// duplicate fails that item alone and the following ones are still tried.
std::vector<Status> MemoryStore::InsertEach(
    Call call, size_t n, const std::function<bool(Data&, size_t)>& insert) const {
  const Op op(*this, call);
  if (!op.lands()) return std::vector<Status>(n, std::unexpected(op.Lost()));
  // With kCut the first keep items land and the rest are never tried: 5 items with keep 2 store
  // items 0 and 1, and then all 5 report a lost connection.
  const size_t landing = op.step().fault == Fault::kCut ? std::min(op.step().keep, n) : n;
  std::vector<Status> out(n);
  db_.With([&](Data& d) {
    for (size_t i = 0; i < landing; ++i) {
      if (!insert(d, i)) out[i] = AlreadyExistsError("E11000 duplicate key");
    }
  });
  if (auto e = op.Reply()) return std::vector<Status>(n, std::unexpected(*e));
  return out;
}

std::vector<Status> MemoryStore::InsertLocks(const std::vector<db::LockRequest>& locks,
                                             std::string_view instance) const {
  return InsertEach(Call::kInsertLocks, locks.size(), [&](Data& d, size_t i) {
    const StoredLock lock{std::string(instance), locks[i].token, locks[i].expires_ms};
    // A key already locked stays with its holder even when that lock has expired; taking it then
    // goes through AbandonedLock and TakeOverLock.
    return d.locks.emplace(locks[i].key, lock).second;
  });
}

// Gives the token TakeOverLock needs as old_token, or nothing when the key is free or its lock is
// still live.
Result<std::optional<std::string>> MemoryStore::AbandonedLock(std::string_view key,
                                                              int64_t now_ms) const {
  const Op op(*this, Call::kAbandonedLock);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<std::string> token;
  db_.With([&](Data& d) {
    auto it = d.locks.find(std::string(key));
    if (it == d.locks.end()) return;
    // Both must hold for a lock to be live. With a lock until 500 and a holder whose heartbeat
    // ended at 300, it is abandoned at 400.
    if (it->second.expires_ms > now_ms && Alive(d, self_, it->second.holder, now_ms)) return;
    token = it->second.token;
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return token;
}

Result<std::optional<db::LockGrant>> MemoryStore::TakeOverLock(std::string_view key,
                                                               std::string_view old_token,
                                                               std::string_view instance,
                                                               int64_t expires_ms) const {
  const Op op(*this, Call::kTakeOverLock);
  if (!op.lands()) return std::unexpected(op.Lost());
  // FerretDB's replace: a read of what matches, then the write.
  bool matched = false;
  db_.With([&](Data& d) {
    auto it = d.locks.find(std::string(key));
    // The token shows that the lock is still the one the caller found abandoned; if somebody else
    // took it since, the token differs and no grant is given.
    matched = it != d.locks.end() && it->second.token == old_token;
  });
  op.Between();
  std::optional<db::LockGrant> grant;
  if (matched) {
    // A fresh token cuts off the former holder: its UnlockAll with the old token no longer removes
    // this lock.
    grant = db::LockGrant{db::LogStore::NewLockToken(), true};
    db_.With([&](Data& d) {
      // The token is not compared again, so a takeover made in Between is overwritten and both
      // callers hold a grant.
      d.locks[std::string(key)] = StoredLock{std::string(instance), grant->token, expires_ms};
    });
  }
  if (auto e = op.Reply()) return std::unexpected(*e);
  return grant;
}

// The opposite of AbandonedLock for a locked key, but a free key gives false here.
Result<bool> MemoryStore::HeldByLive(std::string_view key, int64_t now_ms) const {
  const Op op(*this, Call::kHeldByLive);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool held = false;
  db_.With([&](Data& d) {
    auto it = d.locks.find(std::string(key));
    held = it != d.locks.end() && it->second.expires_ms > now_ms &&
           Alive(d, self_, it->second.holder, now_ms);
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return held;
}

Result<int64_t> MemoryStore::LiveLocksOtherThan(std::string_view key, int64_t now_ms) const {
  const Op op(*this, Call::kLiveLocksOtherThan);
  if (!op.lands()) return std::unexpected(op.Lost());
  int64_t live = 0;
  db_.With([&](Data& d) {
    for (const auto& [k, l] : d.locks) {
      // Locks of this process count as well, as long as they have not expired.
      if (k != key && l.expires_ms > now_ms && Alive(d, self_, l.holder, now_ms)) ++live;
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return live;
}

Status MemoryStore::UnlockAll(const std::vector<db::HeldLock>& locks) const {
  // Nothing to release makes no call, so it is neither counted nor hit by a fault.
  if (locks.empty()) return {};
  const Op op(*this, Call::kUnlockAll);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::set<std::string> tokens;
  for (const db::HeldLock& l : locks) tokens.insert(l.token);
  db_.With([&](Data& d) {
    // Matched by token and not by key: a lock that was taken over has a new token and stays with
    // its new holder.
    std::erase_if(d.locks, [&](const auto& kv) { return tokens.contains(kv.second.token); });
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

// Gives the intents consecutive numbers and stores them, returning for each its number or an
// error. After 4, three intents try 5, 6 and 7. If 6 is taken, the first keeps 5 and the other two
// move on: with 9 the highest stored and next_seq 8, they try 10 and 11.
std::vector<Result<int64_t>> MemoryStore::ClaimIntents(const std::vector<db::LogIntent*>& intents,
                                                       int64_t after_seq,
                                                       const db::IntentSeal& seal) const {
  // As db::LogStore claims: ordered inserts from after_seq + 1, then above
  // the highest stored and the walk. The fault hits the first insert.
  const Op op(*this, Call::kClaimIntents);
  const MemoryDatabase::Step& step = op.step();
  std::vector<Result<int64_t>> claimed(intents.size(), 0);
  size_t first = 0;
  int64_t seq = after_seq + 1;
  for (int tries = 0; first < intents.size(); ++tries) {
    for (size_t i = first; i < intents.size(); ++i) {
      intents[i]->seq = seq + static_cast<int64_t>(i - first);
      // Sealed again on every try, since the number has changed and the seal is made over the
      // intent with its number set.
      seal(*intents[i]);
    }
    const bool faulted = tries == 0 && step.fault && *step.fault != Fault::kInterleave;
    size_t room = intents.size() - first;
    if (faulted) {
      // How many of the batch may land under the fault: none if the call does not land, at most
      // keep for a cut, otherwise all.
      room = !op.lands()                ? 0
             : *step.fault == Fault::kCut ? std::min(step.keep, room)
                                          : room;
    }
    size_t inserted = 0;
    bool duplicate = false;
    db_.With([&](Data& d) {
      for (size_t i = first; i < first + room; ++i) {
        if (d.intents.contains(intents[i]->seq)) {
          duplicate = true;
          // As an ordered insert stops at its first duplicate, what went in is a prefix of the
          // batch, which lets inserted alone tell whose number is settled.
          break;
        }
        d.intents[intents[i]->seq] = *intents[i];
        ++inserted;
      }
    });
    if (faulted) {
      // The reply is lost: what landed is not seen, each keeps its number.
      const Error lost = op.Reply().value_or(op.Lost());
      for (size_t i = first; i < intents.size(); ++i) claimed[i] = std::unexpected(lost);
      break;
    }
    for (size_t i = 0; i < inserted; ++i) claimed[first + i] = intents[first + i]->seq;
    first += inserted;
    seq += static_cast<int64_t>(inserted);
    // No duplicate means that all of the rest went in.
    if (!duplicate) break;
    if (tries == 0) {
      int64_t top = 0;
      int64_t next = 1;
      db_.With([&](Data& d) {
        if (!d.intents.empty()) top = d.intents.rbegin()->first;
        // Intents may have been removed below next_seq, so the highest one stored is not enough to
        // find a number never used.
        if (d.state) next = d.state->next_seq;
      });
      seq = std::max({seq, top + 1, next});
    } else {
      // The jump is made once; after it each further collision moves on by one number.
      ++seq;
    }
  }
  return claimed;
}

// Settles and their macs go together with the intents; one left behind would apply to a number
// whose intent is gone. The intent at seq itself stays.
Status MemoryStore::RemoveIntentsBelow(int64_t seq) const {
  const Op op(*this, Call::kRemoveIntentsBelow);
  if (!op.lands()) return std::unexpected(op.Lost());
  db_.With([&](Data& d) {
    std::erase_if(d.settles, [&](const auto& kv) { return kv.first < seq; });
    std::erase_if(d.settle_macs, [&](const auto& kv) { return kv.first < seq; });
    std::erase_if(d.intents, [&](const auto& kv) { return kv.first < seq; });
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Status MemoryStore::InsertIntent(const db::LogIntent& intent) const {
  const Op op(*this, Call::kInsertIntent);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool inserted = false;
  db_.With([&](Data& d) { inserted = d.intents.emplace(intent.seq, intent).second; });
  if (auto e = op.Reply()) return std::unexpected(*e);
  if (!inserted) return AlreadyExistsError("E11000 duplicate key");
  return {};
}

// The intents a writer has to decide after taking over the lock of key, token being the one of the
// former holder.
Result<std::vector<db::LogIntent>> MemoryStore::PendingUnder(std::string_view key,
                                                             std::string_view token) const {
  const Op op(*this, Call::kPendingUnder);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::vector<db::LogIntent> out;
  db_.With([&](Data& d) {
    for (const auto& [seq, in] : d.intents) {
      if (in.state != "pending" || d.settles.contains(seq)) continue;
      // An intent without a token matches on the key alone, while the second lock always needs its
      // own token to match.
      if ((in.lock == key && (in.token.empty() || in.token == token)) ||
          (in.also_lock == key && in.also_token == token)) {
        out.push_back(in);
      }
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

Result<bool> MemoryStore::SettleIntent(int64_t seq, std::string_view state,
                                      std::string_view mac) const {
  const Op op(*this, Call::kSettleIntent);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool first_settle = false;
  db_.With([&](Data& d) {
    // The first settle wins and later ones get false, so of two processes deciding the same intent
    // one can tell that it came late. The intent is not looked up, so a number without one can be
    // settled too.
    first_settle = d.settles.emplace(seq, std::string(state)).second;
    if (first_settle) d.settle_macs[seq] = std::string(mac);
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return first_settle;
}

Result<std::optional<db::LogIntent>> MemoryStore::GetIntent(int64_t seq) const {
  const Op op(*this, Call::kGetIntent);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<db::LogIntent> out;
  db_.With([&](Data& d) {
    auto it = d.intents.find(seq);
    if (it == d.intents.end()) return;
    out = it->second;
    // Lays the settle over the stored intent, whose own state is not rewritten. Unlike
    // IntentsFrom, a pending intent whose lock is gone is still given as pending.
    if (auto s = d.settles.find(seq); s != d.settles.end() && out->state == "pending") {
      out->state = s->second;
      out->settle_mac = d.settle_macs[seq];
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

// Up to limit intents from first on, in the order of their numbers. Gaps are passed over and do
// not count: with 3, 4 and 7 stored, first 4 and limit 2 give 4 and 7, so a caller has to look at
// seq to notice one.
Result<std::vector<db::LogIntent>> MemoryStore::IntentsFrom(int64_t first, int64_t limit) const {
  const Op op(*this, Call::kIntentsFrom);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::vector<db::LogIntent> out;
  db_.With([&](Data& d) {
    std::set<std::string> held;
    // Expired locks count as held too: what matters is whether the lock was removed or taken over.
    for (const auto& [k, l] : d.locks) held.insert(l.token);
    for (auto it = d.intents.lower_bound(first);
         it != d.intents.end() && static_cast<int64_t>(out.size()) < limit; ++it) {
      db::LogIntent in = it->second;
      if (in.state == "pending") {
        if (auto s = d.settles.find(in.seq); s != d.settles.end()) {
          in.state = s->second;
          in.settle_mac = d.settle_macs[in.seq];
        } else if (!in.token.empty() && !held.contains(in.token)) {
          in.state = "done";
          in.released = true;
        }
      }
      out.push_back(std::move(in));
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

// Text i goes to index first_index + i: three texts from 10 fill 10, 11 and 12. An index already
// taken keeps its entry and that item reports a duplicate. seqs must be at least as long as texts.
std::vector<Status> MemoryStore::InsertEntries(int64_t first_index,
                                               const std::vector<int64_t>& seqs,
                                               const std::vector<std::string>& texts) const {
  return InsertEach(Call::kInsertEntries, texts.size(), [&](Data& d, size_t i) {
    return d.entries.emplace(first_index + static_cast<int64_t>(i), std::pair(seqs[i], texts[i]))
        .second;
  });
}

Result<std::optional<std::string>> MemoryStore::Entry(int64_t index) const {
  const Op op(*this, Call::kEntry);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<std::string> out;
  db_.With([&](Data& d) {
    if (auto it = d.entries.find(index); it != d.entries.end()) out = it->second.second;
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

Status MemoryStore::PutTile(std::string_view path, const db::TilePlace&,
                            std::string_view bytes) const {
  const Op op(*this, Call::kPutTile);
  if (!op.lands()) return std::unexpected(op.Lost());
  // An insert: a path stored keeps its bytes.
  db_.With([&](Data& d) { d.tiles.emplace(std::string(path), std::string(bytes)); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Result<std::optional<std::string>> MemoryStore::GetTile(std::string_view path) const {
  const Op op(*this, Call::kGetTile);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::optional<std::string> out;
  db_.With([&](Data& d) {
    if (auto it = d.tiles.find(std::string(path)); it != d.tiles.end()) out = it->second;
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

Status MemoryStore::RemovePartialTilesBefore(const std::vector<db::TilePlace>& frontier) const {
  if (frontier.empty()) return {};
  const Op op(*this, Call::kRemoveTiles);
  if (!op.lands()) return std::unexpected(op.Lost());
  db_.With([&](Data& d) {
    std::erase_if(d.tiles, [&](const auto& tile) {
      auto a = tlog::ParseTilePath(tile.first);
      // Full tiles stay whatever the frontier is, and so does a path that does not parse.
      if (!a || a->width == tlog::kTileWidth) return false;
      // Entry bundles are given level -1 to keep them apart from the hash tiles of level 0; the
      // frontier has to name them the same way.
      const int level = a->entries ? -1 : a->level;
      return std::ranges::any_of(frontier, [&](const db::TilePlace& f) {
        // With a frontier at index 2 and width 88, the partial tiles of index 1 and those of index
        // 2 narrower than 88 go, while width 88 itself stays.
        return f.level == level &&
               (a->index < f.index || (a->index == f.index && a->width < f.width));
      });
    });
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

// Bundles are copied first and handed over outside the store's lock, so each may call the store.
// They come in the order of their paths, and an error from each ends the scan.
Status MemoryStore::ScanFullBundles(
    const std::function<Status(std::string_view path, std::string_view bytes)>& each) const {
  const Op op(*this, Call::kScanFullBundles);
  if (!op.lands()) return std::unexpected(op.Lost());
  std::map<std::string, std::string> bundles;
  db_.With([&](Data& d) {
    for (const auto& [path, bytes] : d.tiles) {
      if (path.starts_with("tile/entries/") && path.find(".p/") == std::string::npos) {
        bundles[path] = bytes;
      }
    }
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  for (const auto& [path, bytes] : bundles) {
    if (Status st = each(path, bytes); !st) return st;
  }
  return {};
}

// With no state stored yet this returns a default LogState rather than an error.
Result<db::LogState> MemoryStore::State() const {
  const Op op(*this, Call::kState);
  if (!op.lands()) return std::unexpected(op.Lost());
  db::LogState out;
  db_.With([&](Data& d) {
    if (d.state) out = *d.state;
  });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return out;
}

// Returns false, with nothing written, when the state is no longer the one the caller started
// from; the caller has then lost to another writer.
Result<bool> MemoryStore::AdvanceState(const db::LogState& from, const db::LogState& to) const {
  const Op op(*this, Call::kAdvanceState);
  if (!op.lands()) return std::unexpected(op.Lost());
  // The first state is an insert; after it a replace conditional on size
  // and next_seq, made as a read and then a write.
  bool matched = false;
  db_.With([&](Data& d) {
    // The checkpoint is compared for the first state alone; later, size and next_seq identify the
    // state.
    matched = d.state ? d.state->size == from.size && d.state->next_seq == from.next_seq
                      : from.size == 0 && from.next_seq == 1 && from.checkpoint.empty();
  });
  op.Between();
  // Written without a second look, so a state put in during Between is overwritten and both
  // writers are told they succeeded.
  if (matched) db_.With([&](Data& d) { d.state = to; });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return matched;
}

Status MemoryStore::PutCheckpoint(int64_t size, std::string_view note) const {
  const Op op(*this, Call::kPutCheckpoint);
  if (!op.lands()) return std::unexpected(op.Lost());
  // A second note for the same size replaces the first, unlike tiles and entries, which keep what
  // was stored first.
  db_.With([&](Data& d) { d.checkpoints[size] = std::string(note); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return {};
}

Result<bool> MemoryStore::TakeLease(std::string_view instance, int64_t now_ms,
                                    int64_t expires_ms) const {
  const Op op(*this, Call::kTakeLease);
  if (!op.lands()) return std::unexpected(op.Lost());
  bool matched = false;
  db_.With([&](Data& d) {
    // Free, already its own, or run out. A lease that expires exactly at now_ms is still held, and
    // taking one's own again renews it to the new expiry.
    matched = !d.lease || d.lease->first == instance || d.lease->second < now_ms;
  });
  op.Between();
  // As in AdvanceState, the write follows the read unchecked, so two takers meeting in Between may
  // both get true, with the later write staying.
  if (matched) db_.With([&](Data& d) { d.lease = std::pair(std::string(instance), expires_ms); });
  if (auto e = op.Reply()) return std::unexpected(*e);
  return matched;
}

}  // namespace pm::tlog::testing
