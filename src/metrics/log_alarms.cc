/*
 * Keeps two process-wide event counts in atomics and renders them by hand in the Prometheus text
 * format, so an event is counted without a lock or a Metrics object.
 */
#include "metrics/log_alarms.h"

#include <atomic>
#include <cstdint>

namespace pm::metrics {
namespace {

std::atomic<uint64_t> unauthenticated{0};
std::atomic<uint64_t> purged_unseen{0};

// Gives one sample without labels. It ends in a line feed, so that blocks can be joined as they
// are.
std::string Counter(const char* name, const char* help, uint64_t value) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name +
         " " + std::to_string(value) + "\n";
}

}  // namespace

void CountLogUnauthenticated() { unauthenticated.fetch_add(1, std::memory_order_relaxed); }

void CountPurgedUnseen() { purged_unseen.fetch_add(1, std::memory_order_relaxed); }

std::string LogAlarmText() {
  return Counter("pm_log_unauthenticated_total",
                 "Intents, settles and closed gaps whose MAC failed, published as void",
                 unauthenticated.load(std::memory_order_relaxed)) +
         Counter("pm_log_purged_unseen_total",
                 "Records the purge removed that were not as the change log holds them",
                 purged_unseen.load(std::memory_order_relaxed));
}

}  // namespace pm::metrics
