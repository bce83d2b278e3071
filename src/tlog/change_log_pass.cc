// The change log's integration pass (docs/log.md, "Integration"): the walk
// of the decided intents, the entries, tiles and bundles, the signed
// checkpoint, and the check of the log database against the state file.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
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
#include "tlog/tile.h"

namespace pm::tlog {
namespace {

using change_log_internal::kAliveMs;
using change_log_internal::kDone;
using change_log_internal::kPending;
using change_log_internal::kVoid;

// Intents walked per pass at most.
constexpr int64_t kBatch = 1024;

std::optional<tlog::EntryKind> KindOf(std::string_view kind) {
  if (kind == "create") return tlog::EntryKind::kCreate;
  if (kind == "replace") return tlog::EntryKind::kReplace;
  if (kind == "delete") return tlog::EntryKind::kDelete;
  if (kind == "drop") return tlog::EntryKind::kDrop;
  return std::nullopt;
}

std::optional<tlog::Hash> HashOf(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  auto bytes = codec::HexDecode(hex);
  if (!bytes || bytes->size() != tlog::kHashSize) return std::nullopt;
  return *bytes;
}

// The entry of a settled intent.
Result<std::string> EntryOf(const db::LogIntent& in) {
  auto kind = KindOf(in.kind);
  if (!kind) return InternalError("intent " + std::to_string(in.seq) + " of kind " + in.kind);
  tlog::LogEntry e;
  e.kind = *kind;
  if (*kind != tlog::EntryKind::kDrop) e.id = in.id;
  if (*kind == tlog::EntryKind::kReplace && !in.to.empty()) e.to = in.to;
  e.seq = static_cast<uint64_t>(in.seq);
  e.before = HashOf(in.before);
  e.after = HashOf(in.after);
  e.leaf = HashOf(in.leaf);
  e.time = in.time;
  return tlog::FormatEntry(e);
}

// The text a signed note signs: everything up to the blank line.
std::string_view NoteText(std::string_view note) {
  const size_t end = note.find("\n\n");
  return end == std::string_view::npos ? note : note.substr(0, end + 1);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole or not at all: a temporary file renamed over the old one.
Status WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return InternalError("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return InternalError("cannot rename to " + path);
  return {};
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

Status ChangeLog::CheckAgainstStateFile(const db::LogState& state) {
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
    RawTiles tiles(log_);
    tlog::TileHashReader hashes(tiles, static_cast<uint64_t>(state.size));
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
  {
    MutexLock lock(rollback_mu_);
    rollback_message_ = message;
  }
  MarkRolledBack(rolled_back_);
  err_.Write("change log: " + message + ". Restore the latest backup of " +
             log_.database_name() + ", or to start a new log on purpose drop it and remove " +
             options_.state_file + "; until then the log routes answer 503 and no checkpoint " +
             "is signed.\n");
  return UnavailableError(message);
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
  Status closed = log_.InsertIntent(gap);
  if (!closed && closed.error().code != ErrorCode::kAlreadyExists) return closed;
  return {};
}

Result<uint64_t> ChangeLog::IntegrateOnce() {
  MutexLock pass(pass_mu_);
  const int64_t now = NowMs();
  // The heartbeat goes on after a rollback: this process's writers still
  // change the store under their locks.
  auto lease = KeepAliveAndLease(now);
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (rolled_back_.load(std::memory_order_acquire)) return UnavailableError(RollbackMessage());
  if (!*lease) return 0;

  auto state = StateShown(log_);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto st = CheckAgainstStateFile(*state); !st) return std::unexpected(st.error());
  checked_.store(true, std::memory_order_release);

  auto intents = IntentsFromShown(log_, state->next_seq, kBatch);
  if (!intents) return std::unexpected(std::move(intents.error()));
  int64_t expected = state->next_seq;
  std::vector<std::string> entries;
  std::vector<int64_t> entry_seqs;
  // Claims leave no holes (db::LogStore::ClaimIntent); one made by hand
  // (an intent removed from the database) is closed once it has been
  // missing long enough for no writer to be filling it. The walk stops
  // there either way and reads again from there next pass (CloseGap).
  for (db::LogIntent& in : *intents) {
    if (in.seq != expected) {
      if (auto st = CloseGap(expected, now); !st) return std::unexpected(st.error());
      break;
    }
    if (in.state == kPending) {
      auto alive = log_.IsAlive(in.holder, now);
      if (!alive) return std::unexpected(std::move(alive.error()));
      // A live writer's write is over by the intent's expiry, done or not.
      if (*alive && in.expires_ms > now) break;
      auto decided = Recover(in);
      if (!decided) return std::unexpected(std::move(decided.error()));
      in.state = *decided;
    }
    if (in.state == kDone) {
      auto entry = EntryOf(in);
      if (entry && entry->size() > tlog::kMaxBundledEntry) {
        entry = InvalidArgumentError("its entry of " + std::to_string(entry->size()) +
                                     " bytes does not fit a bundle");
      }
      if (entry) {
        entries.push_back(std::move(*entry));
        entry_seqs.push_back(in.seq);
      } else {
        // Stored by a version that acknowledged what the log cannot hold:
        // walked past, so that one such change never stops the log.
        err_.Write("change log: the change " + std::to_string(in.seq) + " (" + in.kind + " of _id " +
                   in.oid + ") is left out of the log: " + entry.error().message + "\n");
      }
    }
    ++expected;
  }
  if (entries.empty() && expected == state->next_seq && !state->checkpoint.empty()) return 0;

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
  RawTiles tiles(log_);
  tlog::TileHashReader old_hashes(tiles, old_size);
  std::vector<tlog::Hash> leaves;
  leaves.reserve(entries.size());
  for (const std::string& e : entries) leaves.push_back(tlog::LeafHash(e));
  auto integration = tlog::Integrate(old_hashes, leaves);
  if (!integration) return std::unexpected(std::move(integration.error()));
  std::string old_bundle;
  if (const uint32_t w = tlog::PartialTileWidth(0, old_size); w != 0) {
    auto b = tiles.ReadEntryBundle(old_size / tlog::kTileWidth, w);
    if (!b) return std::unexpected(std::move(b.error()));
    old_bundle = std::move(*b);
  }
  auto bundles = tlog::BundleWrites(old_size, old_bundle, entries);
  if (!bundles) return std::unexpected(std::move(bundles.error()));
  std::set<std::string> written;
  for (const auto* writes : {&integration->tiles, &*bundles}) {
    for (const tlog::TileWrite& t : *writes) {
      const std::string path = t.address.entries
                                   ? tlog::EntriesPath(t.address.index, t.address.width)
                                   : tlog::TilePath(t.address.level, t.address.index,
                                                    t.address.width);
      if (auto st = log_.PutTile(path, t.bytes); !st) return std::unexpected(st.error());
      written.insert(path);
    }
  }
  // Every partial tile and bundle from the old size's right edge to the new
  // one's but the new size's own: the old size's, and any a pass that died
  // before moving the state left for a size never published.
  std::vector<std::string> superseded;
  const uint64_t new_size = integration->new_size;
  for (int level = 0; level <= tlog::kMaxTileLevel && tlog::LevelWidth(level, new_size) > 0;
       ++level) {
    const uint64_t first = tlog::LevelWidth(level, old_size) / tlog::kTileWidth;
    const uint64_t last = tlog::LevelWidth(level, new_size) / tlog::kTileWidth;
    const uint32_t kept_width = tlog::PartialTileWidth(level, new_size);
    for (uint64_t index = first; index <= last; ++index) {
      for (uint32_t w = 1; w < tlog::kTileWidth; ++w) {
        if (index == last && w == kept_width) continue;
        superseded.push_back(tlog::TilePath(level, index, w));
        if (level == 0) superseded.push_back(tlog::EntriesPath(index, w));
      }
    }
  }
  std::erase_if(superseded, [&](const std::string& p) { return written.contains(p); });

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
  auto moved = AdvanceStateShown(log_, *state, next, *intents);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) return 0;  // another integrator got there first
  // Partial tiles of older sizes are kept no longer: the tiles collection
  // is read whole by every tile write on FerretDB, so it holds the full
  // tiles and one partial tile per level. A client holding the checkpoint
  // just replaced finds its partial tiles gone and reads the new one.
  if (entries.empty()) superseded.clear();
  if (auto st = log_.RemoveTiles(superseded); !st) {
    err_.Write("change log: " + st.error().message + "\n");
  }
  // Walked intents are kept no longer: every write and settle reads the
  // collection whole on FerretDB, so it stays as small as what is pending.
  if (auto st = log_.RemoveIntentsBelow(next.next_seq); !st) {
    err_.Write("change log: " + st.error().message + "\n");
  }
  if (!next.checkpoint.empty()) {
    if (auto st = log_.PutCheckpoint(next.size, next.checkpoint); !st) {
      return std::unexpected(st.error());
    }
    if (!options_.state_file.empty()) {
      if (auto st = WriteFileAtomically(options_.state_file, next.checkpoint); !st) {
        err_.Write("change log: " + st.error().message + "\n");
      }
    }
  }
  return entries.size();
}


}  // namespace pm::tlog
