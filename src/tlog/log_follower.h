// LogFollower: the store as the log says it is (StoreState), kept at the
// log's checkpoints from entry bundles checked against each checkpoint's
// root, as a reader who trusts only the checkpoint reads them
// (tlog/bundle_check.h): a bundle or tile changed in the database is
// refused, never applied. It also keeps the last head entry among the
// entries applied, so that a signer knows whether a head is new to the log.
//
// Not for use by several threads at once: its owner serialises access.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "tlog/checkpoint.h"
#include "tlog/hash.h"
#include "tlog/reader.h"
#include "tlog/store_state.h"

namespace pm::tlog {

class LogFollower {
 public:
  // A head entry's tree.
  struct Head {
    uint64_t tree_size = 0;
    Hash root;

    bool operator==(const Head&) const = default;
  };

  // Brings the state to checkpoint's size, reading the bundles of the
  // entries not yet applied through reader and checking each against
  // checkpoint's root. When the entries applied are not a prefix of that
  // tree (a smaller checkpoint, another root at the size applied) it starts
  // over from the first entry. Errors: a read's (kNotFound for a partial
  // bundle gone with a newer checkpoint: ask again with that one), a bundle
  // that fails its check (kInvalidArgument, naming it), an entry that is no
  // entry or contradicts the state (StoreState::Apply's, naming the index);
  // the entries before the failure stay applied.
  [[nodiscard]] Status AdvanceTo(LogReader& reader, const Checkpoint& checkpoint);

  const StoreState& state() const { return state_; }
  // The last head entry among the entries applied; nullopt when none.
  const std::optional<Head>& last_head() const { return last_head_; }
  // Grows with every entry applied that may change the records and when
  // the state starts over: equal values, equal records.
  uint64_t generation() const { return generation_; }

 private:
  StoreState state_;
  std::optional<Head> last_head_;
  // The root of the tree of the entries applied, taken from a checkpoint's
  // tiles those entries were checked against; nullopt when unknown (then
  // the next call starts over).
  std::optional<Hash> root_;
  uint64_t generation_ = 0;
};

}  // namespace pm::tlog
