/*
 * Wraps the log store's calls so that each result also updates the process's metrics, while the
 * caller gets the store's result unchanged. Errors pass through without touching a metric. A read
 * of intents sets the waiting count, and a successful advance recounts from the same intents, so
 * no second read is needed.
 */
#include "tlog/log_metrics.h"

#include <ctime>
#include <optional>

#include "metrics/metrics.h"
#include "metrics/witnesses.h"
#include "records/rfc3339.h"

namespace pm::tlog {
namespace {

// Shows the changes among intents from the first with a sequence number of
// at least from. An intent's time is when it was written (to the second);
// one that cannot be read counts as written now.
void ShowWaiting(const std::vector<db::LogIntent>& intents, int64_t from) {
  uint64_t changes = 0;
  std::time_t oldest = std::time(nullptr);
  for (const db::LogIntent& in : intents) {
    // With intents 7, 8 (void) and 9, from 7 counts two and takes 7's time; after an advance to
    // next_seq 9 it counts one and takes 9's. The time is that of the first intent counted, so the
    // list must be in sequence order.
    if (in.seq < from || in.state == "void") continue;
    if (changes++ == 0) {
      if (const std::optional<Instant> t = records::ParseRfc3339(in.time)) {
        oldest = static_cast<std::time_t>(t->unix_seconds);
      }
    }
  }
  metrics::Process().SetLogWaiting(changes, oldest);
}

}  // namespace

Result<bool> TakeLeaseShown(const db::LogStorage& log, std::string_view instance, int64_t now_ms,
                            int64_t until_ms) {
  Result<bool> lease = log.TakeLease(instance, now_ms, until_ms);
  if (lease && !*lease) metrics::Process().SetLogWaiting(0, 0);
  return lease;
}

Result<db::LogState> StateShown(const db::LogStorage& log) {
  Result<db::LogState> state = log.State();
  if (state) metrics::Process().SetLogPublished(static_cast<uint64_t>(state->size));
  return state;
}

Result<std::vector<db::LogIntent>> IntentsFromShown(const db::LogStorage& log, int64_t first,
                                                    int64_t limit) {
  Result<std::vector<db::LogIntent>> intents = log.IntentsFrom(first, limit);
  if (intents) ShowWaiting(*intents, first);
  return intents;
}

Result<bool> AdvanceStateShown(const db::LogStorage& log, const db::LogState& from,
                               const db::LogState& to, const std::vector<db::LogIntent>& read) {
  Result<bool> moved = log.AdvanceState(from, to);
  // False without an error means the state did not move, so the shown numbers stay as they were.
  if (moved && *moved) {
    metrics::Process().SetLogPublished(static_cast<uint64_t>(to.size));
    ShowWaiting(read, to.next_seq);
  }
  return moved;
}

void ShowWitnesses(const Witnessing& witnesses) {
  std::vector<metrics::WitnessShown> shown;
  for (const WitnessStatus& w : witnesses.Status()) {
    shown.push_back(metrics::WitnessShown{w.name, w.size, w.timestamp, !w.alarm.empty()});
  }
  metrics::SetWitnesses(std::move(shown));
}

void MarkRolledBack(std::atomic<bool>& flag) {
  // The release store lets a thread that sees true through an acquire load also see what was
  // written before it.
  flag.store(true, std::memory_order_release);
  metrics::Process().SetLogRolledBack();
}

}  // namespace pm::tlog
