/*
 * Keeps one process-wide pointer; the release store and acquire load let readers see the log's
 * earlier initialization.
 */
#include "server/installed_log.h"

#include <atomic>

namespace pm::server {
namespace {

std::atomic<tlog::ChangeLog*> installed{nullptr};

}  // namespace

void InstallChangeLog(tlog::ChangeLog* log) { installed.store(log, std::memory_order_release); }

tlog::ChangeLog* InstalledChangeLog() { return installed.load(std::memory_order_acquire); }

}  // namespace pm::server
