// The change log's integration pass (docs/log-integration.md, "Integration"): the walk
// of the decided intents, the entries, tiles and bundles, the signed
// checkpoint, and the check of the log database against the state file.
#include <string>
#include <vector>

#include "codec/hex.h"
#include "note/open.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"
#include "tlog/log_metrics.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "tlog/hash.h"
#include "tlog/integrate.h"
#include "tlog/proof.h"
#include "tlog/state_file.h"
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

using change_log_internal::kAliveMs;
using change_log_internal::kCreateLockPrefix;
using change_log_internal::kDone;
using change_log_internal::kPending;
using change_log_internal::kVoid;

// Intents walked per pass at most: enough that a backlog is read in a few
// passes, each of which costs a fixed part (a signature, the state's move)
// and a part per entry.
constexpr int64_t kBatch = 8192;

bool SameState(const db::LogState& a, const db::LogState& b) {
  return a.size == b.size && a.next_seq == b.next_seq && a.checkpoint == b.checkpoint;
}

std::optional<tlog::EntryKind> KindOf(std::string_view kind) {
  if (kind == "create") return tlog::EntryKind::kCreate;
  if (kind == "replace") return tlog::EntryKind::kReplace;
  if (kind == "delete") return tlog::EntryKind::kDelete;
  if (kind == "drop") return tlog::EntryKind::kDrop;
  if (kind == "baseline") return tlog::EntryKind::kBaseline;
  return std::nullopt;
}

std::optional<tlog::Hash> HashOf(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  auto bytes = codec::HexDecode(hex);
  if (!bytes || bytes->size() != tlog::kHashSize) return std::nullopt;
  return *bytes;
}

// The entry of a head's intent: the head's tree size, root (its after)
// and log size, as the signer gave them.
Result<std::string> HeadEntryOf(const db::LogIntent& in) {
  tlog::LogEntry e;
  e.version = tlog::kEntryVersion;
  e.kind = tlog::EntryKind::kHead;
  e.seq = static_cast<uint64_t>(in.seq);
  e.root = HashOf(in.after);
  if (!in.tree_size || !in.log_size || !e.root || *in.tree_size < 0 || *in.log_size < 0) {
    return InternalError("head intent " + std::to_string(in.seq) + " lacks its size, root or log");
  }
  e.tree_size = static_cast<uint64_t>(*in.tree_size);
  e.log_size = static_cast<uint64_t>(*in.log_size);
  e.time = in.time;
  return tlog::FormatEntry(e);
}

// The entry of a settled intent.
Result<std::string> EntryOf(const db::LogIntent& in) {
  if (in.kind == "head") return HeadEntryOf(in);
  auto kind = KindOf(in.kind);
  if (!kind) return InternalError("intent " + std::to_string(in.seq) + " of kind " + in.kind);
  tlog::LogEntry e;
  e.kind = *kind;
  if (in.version == tlog::kEntryVersion) {
    e.version = tlog::kEntryVersion;
    if (*kind != tlog::EntryKind::kDrop) e.oid = in.oid;
    e.created = in.created;
  }
  if (*kind != tlog::EntryKind::kDrop) e.id = in.id;
  if (*kind == tlog::EntryKind::kReplace && !in.to.empty()) e.to = in.to;
  e.seq = static_cast<uint64_t>(in.seq);
  e.before = HashOf(in.before);
  e.after = HashOf(in.after);
  e.leaf = HashOf(in.leaf);
  e.time = in.time;
  return tlog::FormatEntry(e);
}

// The entry of a number that took no change (a voided intent, a closed
// gap, a change the log cannot hold): its seq and time, no id, so that it
// is nobody's change and replays as nothing.
Result<std::string> VoidEntryOf(const db::LogIntent& in) {
  tlog::LogEntry e;
  e.version = tlog::kEntryVersion;
  e.kind = tlog::EntryKind::kVoid;
  e.seq = static_cast<uint64_t>(in.seq);
  e.time = in.time;
  std::string text = tlog::FormatEntry(e);
  if (tlog::ParseEntry(text)) return text;
  // An intent without a time of the entry's form (one stored by hand): the
  // same time for every integrator, so that they write the same entry.
  e.time = "1970-01-01T00:00:00Z";
  return tlog::FormatEntry(e);
}

// The text a signed note signs: everything up to the blank line.
std::string_view NoteText(std::string_view note) {
  const size_t end = note.find("\n\n");
  return end == std::string_view::npos ? note : note.substr(0, end + 1);
}

// The integrator's view of the stored tiles, without the route checks.
class RawTiles final : public tlog::LogReader {
 public:
  explicit RawTiles(const db::LogStorage& store) : store_(store) {}
  Result<std::string> LatestCheckpoint() override { return NotFoundError("not served here"); }
  Result<std::string> ReadTile(int level, uint64_t index, uint32_t width) override {
    return Read(tlog::TilePath(level, index, width));
  }
  Result<std::string> ReadEntryBundle(uint64_t index, uint32_t width) override {
    return Read(tlog::EntriesPath(index, width));
  }

 private:
  Result<std::string> Read(const std::string& path) {
    auto tile = store_.GetTile(path);
    if (!tile) return std::unexpected(std::move(tile.error()));
    if (!tile->has_value()) return NotFoundError("no " + path);
    return std::move(**tile);
  }
  const db::LogStorage& store_;
};

}  // namespace

Status ChangeLog::CheckAgainstStateFile(const db::LogState& state, tlog::TreeEdge* edge) {
  if (options_.state_file.empty()) return {};
  auto file = ReadFile(options_.state_file);
  if (!file) return {};
  auto kept = tlog::ParseCheckpoint(NoteText(*file));
  if (!kept) return {};  // not ours to judge: it is replaced at the next checkpoint
  std::string why;
  if (static_cast<uint64_t>(state.size) < kept->size) {
    why = "holds " + std::to_string(state.size) + " entries, fewer than the " +
          std::to_string(kept->size) + " of the last checkpoint signed";
  } else {
    // The checkpoint kept is most often the one this process signed last:
    // its root is the edge's, read from memory.
    RawTiles tiles(log_);
    tlog::TileHashReader stored(tiles, static_cast<uint64_t>(state.size));
    tlog::HashReader& hashes =
        edge != nullptr && edge->TreeSize() == kept->size ? static_cast<tlog::HashReader&>(*edge)
                                                          : stored;
    auto root = tlog::TreeRoot(kept->size, hashes);
    if (!root) {
      why = "cannot show the tree of the last checkpoint signed (" + root.error().message + ")";
    } else if (*root != kept->root) {
      why = "is inconsistent with the last checkpoint signed (size " +
            std::to_string(kept->size) + ")";
    }
  }
  if (why.empty()) return {};
  const std::string message = "the log database " + log_.database_name() + " " + why +
                              ", kept in " + options_.state_file +
                              ": it was restored from an older backup or altered";
  return UnavailableError(Stop(message));
}

Status ChangeLog::CloseGap(int64_t expected, int64_t now) {
  if (gap_seq_ != expected) {
    gap_seq_ = expected;
    gap_since_ms_ = now;
  }
  if (now - gap_since_ms_ < kAliveMs) return {};
  db::LogIntent gap;
  gap.seq = expected;
  gap.kind = "gap";
  gap.state = std::string(kVoid);
  gap.time = NowText();
  Seal(gap);
  Status closed = log_.InsertIntent(gap);
  if (!closed && closed.error().code != ErrorCode::kAlreadyExists) return closed;
  // Claims leave no holes: a number missing this long was removed by hand.
  if (closed) {
    err_.Write("change log: the number " + std::to_string(expected) +
               " was missing for 15 s (an intent removed from the database?): closed, "
               "published as void\n");
  }
  return {};
}

Result<uint64_t> ChangeLog::IntegrateOnce() {
  MutexLock pass(pass_mu_);
  const int64_t now = NowMs();
  // The heartbeat goes on after a rollback: this process's writers still
  // change the store under their locks.
  auto lease = KeepAliveAndLease(now);
  ShareWitnessed(now);  // the lease held or not, and lost on a failure
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (rolled_back_.load(std::memory_order_acquire)) return UnavailableError(RollbackMessage());
  if (!*lease) return 0;

  auto state = StateShown(log_);
  if (!state) return std::unexpected(std::move(state.error()));
  // The edge kept is good while the state is the one this process stored;
  // else (another holder moved it, a restored database) it is read again.
  if (published_ && !SameState(published_->state, *state)) published_.reset();
  if (auto st = CheckAgainstStateFile(*state, published_ ? &published_->edge : nullptr); !st) {
    return std::unexpected(st.error());
  }
  checked_.store(true, std::memory_order_release);
  if (!published_) {
    RawTiles stored(log_);
    auto edge = tlog::TreeEdge::Load(stored, static_cast<uint64_t>(state->size));
    if (!edge) return std::unexpected(std::move(edge.error()));
    tlog::TileHashReader hashes(stored, static_cast<uint64_t>(state->size));
    if (auto st = CheckReadEdge(*state, *edge, hashes); !st) return std::unexpected(st.error());
    published_ = Published{*state, std::move(*edge)};
  }
  tlog::TreeEdge& edge = published_->edge;

  auto intents = IntentsFromShown(log_, state->next_seq, kBatch);
  if (!intents) return std::unexpected(std::move(intents.error()));
  int64_t expected = state->next_seq;
  std::vector<std::string> entries;
  std::vector<int64_t> entry_seqs;
  // The locks of creates decided here: no other change ever takes such a
  // key, so they would stay in `locks` for good.
  std::vector<db::HeldLock> decided_creates;
  // Claims leave no holes (db::LogStore::ClaimIntent); one made by hand
  // (an intent removed from the database) is closed once it has been
  // missing long enough for no writer to be filling it. The walk stops
  // there either way and reads again from there next pass (CloseGap).
  for (db::LogIntent& in : *intents) {
    if (in.seq != expected) {
      if (auto st = CloseGap(expected, now); !st) return std::unexpected(st.error());
      break;
    }
    // Only what the service's writers stored becomes history: a forged or
    // altered intent or settle is walked past as void, and reported.
    if (auto why = Unauthentic(in)) {
      ReportUnauthentic(in, *why);
      in.state = std::string(kVoid);
      in.time.clear();  // nothing of it is published: the void entry's fixed time
    } else if (in.state == kPending) {
      auto alive = log_.IsAlive(in.holder, now);
      if (!alive) return std::unexpected(std::move(alive.error()));
      // A live writer's write is over by the intent's expiry, done or not.
      if (*alive && in.expires_ms > now) break;
      auto decided = SettleFromStore(in);
      if (!decided) return std::unexpected(std::move(decided.error()));
      // Another decider's settle stood first: the next pass reads it, with
      // its MAC, and checks it.
      if (!decided->has_value()) break;
      in.state = **decided;
      if (in.lock.starts_with(kCreateLockPrefix) && !in.token.empty()) {
        decided_creates.push_back(db::HeldLock{in.lock, in.token});
      }
    }
    // Every number walked takes one index, so that a writer can tell from
    // the state which checkpoint covers its change (docs/log-writes.md): a change
    // that did not happen is a void entry.
    Result<std::string> entry = in.state == kDone ? EntryOf(in) : VoidEntryOf(in);
    if (entry && entry->size() > tlog::kMaxBundledEntry) {
      entry = InvalidArgumentError("its entry of " + std::to_string(entry->size()) +
                                   " bytes does not fit a bundle");
    } else if (entry) {
      // Every reader parses what is published: nothing else goes in.
      if (auto parsed = tlog::ParseEntry(*entry); !parsed) entry = std::unexpected(parsed.error());
    }
    if (!entry) {
      // Stored by a version that acknowledged what the log cannot hold:
      // walked past as void, so that one such change never stops the log.
      err_.Write("change log: the change " + std::to_string(in.seq) + " (" + in.kind + " of _id " +
                 in.oid + ") is left out of the log: " + entry.error().message + "\n");
      entry = VoidEntryOf(in);
    }
    entries.push_back(std::move(*entry));
    entry_seqs.push_back(in.seq);
    ++expected;
  }
  // Its settle is stored, so the lock says nothing more. One left behind
  // (this call failed) only lapses: no writer waits for it.
  if (!decided_creates.empty()) (void)log_.UnlockAll(decided_creates);
  if (entries.empty() && expected == state->next_seq && !state->checkpoint.empty()) {
    OfferToWitnesses(*state);  // a holder taking over offers what it found
    return 0;
  }

  // Entries, tiles and bundles first; every write is the same whoever makes
  // it, so a pass that dies half way leaves nothing the next one undoes.
  const auto old_size = static_cast<uint64_t>(state->size);
  // In inserts of many: one round trip per hundred entries, not per entry,
  // since every write of the process waits its turn on FerretDB.
  std::vector<Status> inserted =
      log_.InsertEntries(static_cast<int64_t>(old_size), entry_seqs, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto index = static_cast<int64_t>(old_size + i);
    const Status& st = inserted[i];
    if (!st && st.error().code == ErrorCode::kAlreadyExists) {
      auto stored = log_.Entry(index);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored != entries[i]) {
        return InternalError("entry " + std::to_string(index) + " is stored otherwise");
      }
    } else if (!st) {
      return std::unexpected(st.error());
    }
  }
  std::vector<tlog::Hash> leaves;
  leaves.reserve(entries.size());
  for (const std::string& e : entries) leaves.push_back(tlog::LeafHash(e));
  auto integration = tlog::Integrate(edge, leaves);
  if (!integration) return std::unexpected(std::move(integration.error()));
  auto bundles = tlog::BundleWrites(old_size, edge.partial_bundle(), entries);
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  for (const auto* writes : {&integration->tiles, &*bundles}) {
    for (const tlog::TileWrite& t : *writes) {
      const tlog::TileAddress& a = t.address;
      const std::string path = a.entries ? tlog::EntriesPath(a.index, a.width)
                                         : tlog::TilePath(a.level, a.index, a.width);
      const db::TilePlace place{a.entries ? -1 : a.level, a.index, a.width};
      if (auto st = log_.PutTile(path, place, t.bytes); !st) return std::unexpected(st.error());
    }
  }
  tlog::TreeEdge new_edge = edge;
  new_edge.Advance(*integration, *bundles);

  db::LogState next;
  next.size = static_cast<int64_t>(integration->new_size);
  next.next_seq = expected;
  if (options_.signer != nullptr) {
    tlog::Checkpoint cp;
    cp.origin = options_.signer->name();
    cp.size = integration->new_size;
    cp.root = integration->root;
    auto note = note::SignNote(tlog::FormatCheckpoint(cp), *options_.signer);
    if (!note) return InternalError(std::move(note.error().message));
    next.checkpoint = std::move(*note);
  }
  // Whatever the move's outcome, the stored state is no longer known here
  // until it succeeds.
  published_.reset();
  auto moved = AdvanceStateShown(log_, *state, next, *intents);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return 0;  // another integrator got there first
  published_ = Published{next, std::move(new_edge)};
  // Partial tiles of sizes older than the one served are kept no longer,
  // so that their collection stays a few documents. A client holding the
  // checkpoint just replaced finds its partial tiles gone and reads the new
  // one.
  if (!entries.empty()) {
    const auto frontier = PartialFrontier(integration->new_size);
    if (auto st = frontier ? log_.RemovePartialTilesBefore(*frontier) : Status{}; !st) {
      err_.Write("change log: " + st.error().message + "\n");
    }
  }
  // Walked intents are kept no longer: every write and settle reads the
  // collection whole on FerretDB, so it stays as small as what is pending.
  if (auto st = log_.RemoveIntentsBelow(next.next_seq); !st) {
    err_.Write("change log: " + st.error().message + "\n");
  }
  if (!next.checkpoint.empty()) {
    floor_.Raise(tlog::SeenCheckpoint{integration->new_size, integration->root});
    if (auto st = log_.PutCheckpoint(next.size, next.checkpoint); !st) {
      return std::unexpected(st.error());
    }
    if (!options_.state_file.empty()) {
      if (auto st = WriteFileAtomically(options_.state_file, next.checkpoint); !st) {
        err_.Write("change log: " + st.error().message + "\n");
      }
    }
    OfferToWitnesses(next);
  }
  return entries.size();
}


}  // namespace pm::tlog
