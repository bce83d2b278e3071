#include "metrics/log_alarms.h"

#include <atomic>
#include <cstdint>

namespace pm::metrics {
namespace {

std::atomic<uint64_t> unauthenticated{0};
std::atomic<uint64_t> purged_unlogged{0};

std::string Counter(const char* name, const char* help, uint64_t value) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name +
         " " + std::to_string(value) + "\n";
}

}  // namespace

void CountLogUnauthenticated() { unauthenticated.fetch_add(1, std::memory_order_relaxed); }

void CountPurgedUnlogged() { purged_unlogged.fetch_add(1, std::memory_order_relaxed); }

std::string LogAlarmText() {
  return Counter("pm_log_unauthenticated_total",
                 "Intents, settles and closed gaps whose MAC failed, published as void",
                 unauthenticated.load(std::memory_order_relaxed)) +
         Counter("pm_log_purged_unlogged_total",
                 "Records the purge removed that the change log never held, removed unlogged",
                 purged_unlogged.load(std::memory_order_relaxed));
}

}  // namespace pm::metrics
