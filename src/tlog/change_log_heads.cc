// Head entries (docs/log.md, Entries): a signed head of the integrity tree
// recorded in the log, claimed through the changes' claim path so that
// every sequence number still takes exactly one index.
#include <utility>

#include "codec/hex.h"
#include "tlog/change_log.h"
#include "tlog/change_log_internal.h"
#include "tlog/entry.h"

namespace pm::tlog {

Result<bool> ChangeLog::NoteHead(uint64_t tree_size, const std::string& root, uint64_t log_size) {
  {
    MutexLock lock(head_mu_);
    if (head_claiming_) return false;
    if (head_claimed_ && head_claimed_->first == tree_size && head_claimed_->second == root) {
      return false;
    }
    head_claiming_ = true;
  }
  db::LogIntent intent;
  intent.kind = "head";
  intent.version = kEntryVersion;
  intent.after = codec::HexEncode(root);
  intent.tree_size = static_cast<int64_t>(tree_size);
  intent.log_size = static_cast<int64_t>(log_size);
  intent.holder = instance_;
  intent.time = NowText();
  intent.expires_ms = NowMs() + change_log_internal::kLockMs;
  // Decided when written: no data write follows, nothing holds it up.
  intent.state = std::string(change_log_internal::kDone);
  Result<bool> stored = false;
  int64_t claim_above = 0;
  while (true) {
    ClaimOutcome claimed = claims_.Submit(ClaimRequest{&intent, claim_above, nullptr});
    if (!claimed.seq) {
      stored = std::unexpected(std::move(claimed.seq.error()));
      break;
    }
    if (!claimed.state) {
      stored = std::unexpected(std::move(claimed.state.error()));
      break;
    }
    if (*claimed.seq >= claimed.state->next_seq) {
      stored = true;
      break;
    }
    // Below the walk it is never published (and goes with the intents
    // walked); claimed again above, as a change's is.
    claim_above = claimed.state->next_seq - 1;
  }
  MutexLock lock(head_mu_);
  head_claiming_ = false;
  if (stored && *stored) head_claimed_ = std::pair{tree_size, root};
  return stored;
}

}  // namespace pm::tlog
