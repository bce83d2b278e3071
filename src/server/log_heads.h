// The tree the heads and proofs are over while the change log runs: derived
// from the log at the checkpoint its routes serve (tlog::LogFollower: the
// records its entries leave, from bundles checked against the checkpoint's
// root; merkle::TreeOfRecords: in the service's leaf order), never from the
// rows or records the database holds now. Built when first asked for at a
// checkpoint's size and kept for the requests after it until the log grows.
// One build at a time, like a tree load (merkle/shared_tree.h): requests
// that come while one runs wait for it and take its tree when it is of the
// size they need.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "merkle/shared_tree.h"
#include "note/ed25519.h"
#include "tlog/reader.h"

namespace pm::server {

struct LogTree {
  uint64_t log_size = 0;    // derived from the log's first log_size entries
  merkle::SharedTree tree;  // null when they leave no records
  // Whether the last head entry among those entries has this tree's size
  // and root (a head of it is in the log already).
  bool in_log = false;
};

// The tree at the latest signed checkpoint reader serves (the log's, as
// its routes serve it: server/handlers_log.h), which must open with
// signer's key; log records a head entry (the caller's part, NoteHead). Errors: kUnavailable, saying why, when the log serves no
// checkpoint (none signed yet, a rollback detected, not yet compared with
// its state file) or the tree cannot be derived from it (a bundle that
// fails its check, an entry that contradicts the records before it, a
// version 1 entry, which names no ObjectId); the latter reason is also
// written to standard error, once per reason.
[[nodiscard]] Result<LogTree> LatestLogTree(tlog::LogReader& reader, const note::Signer& signer);

}  // namespace pm::server
