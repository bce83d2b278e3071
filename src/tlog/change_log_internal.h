// What the change log's files share (tlog/change_log*.cc): its timers,
// the states of an intent and the clock's readings. Not for other code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "merkle/head.h"

namespace pm::tlog::change_log_internal {

// A process is alive while its heartbeat, renewed each second, is younger
// than this; the lease lasts as long.
inline constexpr int64_t kAliveMs = 15'000;
// A lock outlives any single driver call (60 s time-outs) of its holder.
inline constexpr int64_t kLockMs = 120'000;

// The lock the drop takes; per-id locks are "id:" and the header id.
inline const std::string kDropLock = "drop";
// The lock a baseline holds (with the drop's) while it records the store:
// its token decides every baseline intent at once, and while it stands a
// starting process waits, or finishes the baseline of a dead holder.
inline const std::string kBaselineLock = "baseline";
// The kind of a baseline's intents and entries.
inline constexpr std::string_view kBaselineKind = "baseline";
// A baseline's lock and intents stand as long as their writer lives: a day
// is beyond any baseline's length, so none lapses under a live writer.
inline constexpr int64_t kBaselineMs = 24 * 3600 * 1000;
// A create's lock: this prefix and the ObjectId it writes. Nobody else ever
// takes that key, so once its intent is decided the lock can go.
inline constexpr std::string_view kCreateLockPrefix = "create:";
// The lock of a replace or delete of header id id.
inline std::string IdLockKey(std::string_view id) { return "id:" + std::string(id); }

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kVoid = "void";

inline int64_t MsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline std::string TextOf(std::chrono::system_clock::time_point t) {
  return merkle::Rfc3339Utc(t);
}

}  // namespace pm::tlog::change_log_internal
