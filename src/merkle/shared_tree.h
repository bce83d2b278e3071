// Tree requests at once. Every hash query, proof and head needs the current
// tree, and each LoadTree reads every data point and every row: requests
// side by side each did all of it, so a few clients looping on the tree
// routes took the database and the cores from every other route. Here they
// share: while one load is in flight, the requests that come wait, and when
// it ends one of them runs the next load for all of them (base/group_commit.h).
// A request never takes a load that began before it came, so it sees every
// write acknowledged before it. Rebuilds share the same way: rebuild
// requests that wait while one runs get one rebuild that began after they
// came. So at most one load and one rebuild are in flight, and since a build
// holds tree storage's lock exclusively (merkle/storage.h), at most one of
// them reads the database at a time.
//
// Lines: the one load's (or rebuild's) lines go to the batch of the oldest
// request it serves; the others write none of them.
#pragma once

#include <memory>

#include "base/error.h"
#include "db/mongo.h"
#include "merkle/tree.h"
#include "output/line_sink.h"

namespace pm::merkle {

// A tree shared by the requests of one load; null when LoadTree gave none.
using SharedTree = std::shared_ptr<const MerkleTree>;

// LoadTree, shared with the requests waiting beside this one.
[[nodiscard]] Result<SharedTree> LoadTreeShared(const db::Database& mongo,
                                                output::LineBatch& out);

// Rebuild, shared with the rebuild requests waiting beside this one.
[[nodiscard]] Status RebuildShared(const db::Database& mongo, output::LineBatch& out);

}  // namespace pm::merkle
