// Checking an entry bundle against a signed root, as a reader of the log who
// trusts only the checkpoint: the bundle's entries, hashed as RFC 6962
// leaves, must be the hashes of the level-0 tile with the same index, and
// those hashes, folded with the stored hashes around them, must give the
// checkpoint's root. A bundle that passes holds exactly the entries the
// checkpoint covers at those indexes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "tlog/hash.h"
#include "tlog/integrate.h"

namespace pm::tlog {

// Checks bundle index (its entries as ParseEntryBundle gives them) of the
// tree of hashes.TreeSize() leaves whose root is root. The bundle must have
// the width the tree gives it (256, or the partial width at the right edge).
// Errors: kInvalidArgument naming the bundle and, for an entry that differs
// from its tile, the entry's index in the log; a failure to read hashes as
// HashReader gives it.
[[nodiscard]] Status VerifyEntryBundle(uint64_t index, std::span<const std::string> entries,
                                       const Hash& root, HashReader& hashes);

}  // namespace pm::tlog
