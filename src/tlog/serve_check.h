// What a process checks before it serves its log: a checkpoint is never
// smaller than, nor of another history than, the largest it has served or
// signed, and a proof computed from the stored tiles leads to the root of
// the checkpoint served. The database the tiles come from can be written by
// others; what the process signed or served can not.
//
// Each check gives why the log must not be served (a reason naming what is
// wrong), nullopt when it may be; its errors are the hash reader's (a tile
// that cannot be read is no reason to refuse the log).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "tlog/checkpoint.h"
#include "tlog/hash.h"
#include "tlog/integrate.h"

namespace pm::tlog {

// The largest checkpoint a process has served or signed.
struct SeenCheckpoint {
  uint64_t size = 0;
  Hash root;
};

using Refusal = std::optional<std::string>;

// Whether checkpoint may be served after seen: not smaller, the same root
// at the same size, and for a larger one the stored tree of its size
// (stored, of checkpoint.size leaves) has its root and, at seen's size,
// seen's root. The tiles are read only for a larger checkpoint.
[[nodiscard]] Result<Refusal> CheckpointRefusal(const std::optional<SeenCheckpoint>& seen,
                                                const Checkpoint& checkpoint, HashReader& stored);

// Whether the inclusion proof of index in the tree of size, computed from
// stored (of latest.size leaves), leads from the stored leaf hash to the
// root of latest (through the stored root of size, itself proved
// consistent with latest's root when it is smaller).
[[nodiscard]] Result<Refusal> InclusionRefusal(uint64_t index, uint64_t size,
                                               std::span<const Hash> proof,
                                               const Checkpoint& latest, HashReader& stored);

// Whether the consistency proof from old_size to new_size, computed from
// stored (of latest.size leaves), proves the stored roots of the two sizes
// consistent, the newer one proved against latest's root.
[[nodiscard]] Result<Refusal> ConsistencyRefusal(uint64_t old_size, uint64_t new_size,
                                                 std::span<const Hash> proof,
                                                 const Checkpoint& latest, HashReader& stored);

}  // namespace pm::tlog
