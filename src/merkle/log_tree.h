// The integrity tree as the change log says it is: over the records the
// log's entries leave (each with the leaf hash its last entry carries), in
// the service's leaf order, creation instant first and equal instants by
// ObjectId. The heads are signed over it (server/log_heads.h), so that a
// monitor replaying the log recomputes every head (docs/verification.md).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "merkle/sha256.h"
#include "merkle/tree.h"

namespace pm::merkle {

struct RecordLeaf {
  int64_t created = 0;            // milliseconds since the epoch, UTC, as stored
  std::array<uint8_t, 12> oid{};  // the record's ObjectId
  Hash leaf;                      // its leaf hash (merkle/content.h)
};

// The tree over leaves put in that order: created ascending, equal instants
// by the ObjectId's bytes (the order of its hex). An empty list gives
// NewTree's error for one.
[[nodiscard]] Result<MerkleTree> TreeOfRecords(std::vector<RecordLeaf> leaves);

}  // namespace pm::merkle
