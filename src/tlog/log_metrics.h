// The log store's calls of an integration pass (ChangeLog::IntegrateOnce),
// each recording in the process's metrics what it shows of the change log:
// the entries published, the changes written and not yet published with
// the time of the oldest, and a rollback that stopped the log. The process
// holding the integrator's lease shows them; another shows no changes
// waiting, since it walks none.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/log_store.h"
#include "tlog/witnessing.h"

namespace pm::tlog {

// LogStore::TakeLease; without the lease, no changes are shown waiting.
[[nodiscard]] Result<bool> TakeLeaseShown(const db::LogStorage& log, std::string_view instance,
                                          int64_t now_ms, int64_t until_ms);
// LogStore::State; shows its size as published.
[[nodiscard]] Result<db::LogState> StateShown(const db::LogStorage& log);
// LogStore::IntentsFrom; shows the changes among them (void intents are
// none) as waiting.
[[nodiscard]] Result<std::vector<db::LogIntent>> IntentsFromShown(const db::LogStorage& log,
                                                                  int64_t first, int64_t limit);
// LogStore::AdvanceState; once moved, shows to's size as published and the
// changes of `read` that to has not walked as waiting.
[[nodiscard]] Result<bool> AdvanceStateShown(const db::LogStorage& log, const db::LogState& from,
                                             const db::LogState& to,
                                             const std::vector<db::LogIntent>& read);
// Shows each witness's last cosigned size and time and its alarm.
void ShowWitnesses(const Witnessing& witnesses);
// Sets flag and shows the log stopped by a rollback.
void MarkRolledBack(std::atomic<bool>& flag);

}  // namespace pm::tlog
