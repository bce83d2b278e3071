/*
 * Registers the service's Prometheus series, records events into them and renders everything as
 * text for a scrape. Most recording calls go straight to a counter or gauge that State looked up
 * once, while a request records through the RouteSeries that Route gave for its route. What has to
 * be current at the scrape (the budget sums, the age of the oldest waiting change, the process
 * figures) is worked out in Text just before the output is made. State's mutexes each guard one
 * group of values that must change or be read together.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <sstream>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metrics/log_alarms.h"
#include "metrics/process.h"
#include "metrics/witnesses.h"

namespace pm::metrics {
namespace {

// Request latencies from 0.5 ms (a small read) to the database's 60 s time-out.
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// The tree routes go on to the ten minutes a build over millions of data
// points may take.
const prometheus::Histogram::BucketBoundaries kTreeRequestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
    0.25,   0.5,   1,      2.5,   5,     10,    30,   60, 120, 300, 600};
// A tree build reads every data point and writes every row: milliseconds for
// a few records, minutes for millions.
const prometheus::Histogram::BucketBoundaries kTreeBuildBuckets = {
    0.001, 0.01, 0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

// Sizes the arrays indexed by DbCall, so kDropDatabase must stay the last enumerator: a call
// numbered after it would index past the end of State::calls and State::errors.
constexpr size_t kDbCalls = static_cast<size_t>(DbCall::kDropDatabase) + 1;
// Rests on kInternal being the last ErrorCode in the same way.
constexpr size_t kErrorCodes = static_cast<size_t>(ErrorCode::kInternal) + 1;
// Counters are cached for every status a response can carry.
constexpr int kLowestStatus = 100;
// Covers statuses 100 to 599; status 404, for example, has slot 304.
constexpr int kStatusSlots = 500;

// The switch has no default, so that a compiler which checks enum switches can point out an
// enumerator without a name. The constructor of State turns each index below kDbCalls into a label
// here, so two calls that both fell through to "unknown" would share one counter.
std::string_view CallName(DbCall call) {
  switch (call) {
    case DbCall::kInsert: return "insert";
    case DbCall::kReplace: return "replace";
    case DbCall::kUpdate: return "update";
    case DbCall::kDelete: return "delete";
    case DbCall::kDeleteMany: return "delete_many";
    case DbCall::kCount: return "count";
    case DbCall::kFind: return "find";
    case DbCall::kBulkWrite: return "bulk_write";
    case DbCall::kDropCollection: return "drop_collection";
    case DbCall::kDropDatabase: return "drop_database";
  }
  return "unknown";
}

// These strings are label values of pm_db_errors_total: changing one ends the old time series and
// starts another, which dashboards and alerts that select by kind would miss.
std::string_view KindName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidArgument: return "invalid_argument";
    case ErrorCode::kNotFound: return "not_found";
    case ErrorCode::kAlreadyExists: return "already_exists";
    case ErrorCode::kPermissionDenied: return "permission_denied";
    case ErrorCode::kUnavailable: return "unavailable";
    case ErrorCode::kInternal: return "internal";
  }
  return "unknown";
}

// Gives the cached counter, or adds it to the family with the labels that
// make_labels gives (the family gives the same counter for the same labels,
// so two threads that race here agree). The labels are made only on a
// series' first use.
template <typename MakeLabels>
prometheus::Counter& Cached(std::atomic<prometheus::Counter*>& slot,
                            prometheus::Family<prometheus::Counter>& family,
                            MakeLabels make_labels) {
  // The acquire pairs with the release below: a thread that finds the pointer here also sees the
  // counter it points to fully made.
  prometheus::Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    counter = &family.Add(make_labels());
    slot.store(counter, std::memory_order_release);
  }
  return *counter;
}

// The counters of one family by status, with the same other labels, each
// made on its status's first use (or by Show) and cached.
class ByStatus {
 public:
  // The labels must not hold "status" themselves: emplace in Counter leaves an existing key alone,
  // so the counters of different statuses would become one.
  ByStatus(prometheus::Family<prometheus::Counter>& family, prometheus::Labels labels)
      : family_(family), labels_(std::move(labels)) {}

  void Increment(int status) { Counter(status).Increment(); }
  // Makes the status's counter, so that it is shown at zero.
  void Show(int status) { Counter(status); }

 private:
  prometheus::Counter& Counter(int status) {
    // Passed on as a function, so that a filled slot costs one atomic load and no copy of the
    // label map.
    const auto labels = [&] {
      prometheus::Labels all = labels_;
      all.emplace("status", std::to_string(status));
      return all;
    };
    if (status >= kLowestStatus && status < kLowestStatus + kStatusSlots) {
      return Cached(slots_[static_cast<size_t>(status - kLowestStatus)], family_, labels);
    }
    // A status outside the slots is still counted, but builds its labels and searches the family
    // on every call.
    return family_.Add(labels());
  }

  prometheus::Family<prometheus::Counter>& family_;
  const prometheus::Labels labels_;
  // Starts with null pointers, which Cached takes as not yet made. The atomics make a ByStatus,
  // and so a RouteSeries, impossible to copy or move; both have to be constructed where they stay.
  // With 8-byte pointers the array takes 4000 bytes per route.
  std::array<std::atomic<prometheus::Counter*>, kStatusSlots> slots_{};
};

}  // namespace

// What one method and route pattern records into. Callers keep the reference from Metrics::Route,
// so observing a request needs neither routes_mu nor a search by route.
class RouteSeries {
 public:
  RouteSeries(const std::string& method, const std::string& route,
              prometheus::Family<prometheus::Counter>& requests, prometheus::Histogram& latency)
      : requests_(requests, {{"method", method}, {"route", route}}), latency_(latency) {}

  void Observe(int status, double seconds) {
    requests_.Increment(status);
    latency_.Observe(seconds);
  }

 private:
  ByStatus requests_;
  prometheus::Histogram& latency_;
};

// Owns the registry and holds references into its families. The constructor registers every family
// and makes the series whose labels are known beforehand, so that these are shown at zero from the
// first scrape and later calls need no label lookup.
struct Metrics::State {
  explicit State(std::string_view version)
      : registry(std::make_shared<prometheus::Registry>()),
        requests(prometheus::BuildCounter()
                     .Name("pm_http_requests_total")
                     .Help("Requests answered, by route pattern and status")
                     .Register(*registry)),
        request_seconds(prometheus::BuildHistogram()
                            .Name("pm_http_request_duration_seconds")
                            .Help("Time from a request's start to its answer built, by route")
                            .Register(*registry)),
        refusals(prometheus::BuildCounter()
                     .Name("pm_http_refusals_total")
                     .Help("Answers the transport gave instead of the request chain's, by status")
                     .Register(*registry),
                 {}),
        open_connections(prometheus::BuildGauge()
                             .Name("pm_http_open_connections")
                             .Help("Client connections open on the public port")
                             .Register(*registry)
                             .Add({})),
        db_calls(prometheus::BuildCounter()
                     .Name("pm_db_calls_total")
                     .Help("Database driver calls, by operation")
                     .Register(*registry)),
        db_errors(prometheus::BuildCounter()
                      .Name("pm_db_errors_total")
                      .Help("Database driver calls that failed, by operation and error kind")
                      .Register(*registry)),
        pool_in_use(prometheus::BuildGauge()
                        .Name("pm_db_pool_clients_in_use")
                        .Help("Database clients taken from the pool")
                        .Register(*registry)
                        .Add({})),
        pool_max(prometheus::BuildGauge()
                     .Name("pm_db_pool_max_clients")
                     .Help("Database clients the pool holds at most")
                     .Register(*registry)
                     .Add({})),
        tree_builds_running(prometheus::BuildGauge()
                                .Name("pm_tree_builds_in_progress")
                                .Help("Tree builds begun and not yet ended")
                                .Register(*registry)
                                .Add({})),
        tree_build_rows(prometheus::BuildGauge()
                            .Name("pm_tree_build_rows_written")
                            .Help("Rows the tree builds in progress have written so far")
                            .Register(*registry)
                            .Add({})),
        tree_builds(prometheus::BuildCounter()
                        .Name("pm_tree_builds_total")
                        .Help("Trees built over the data points, by result")
                        .Register(*registry)),
        tree_build_seconds(prometheus::BuildHistogram()
                               .Name("pm_tree_build_duration_seconds")
                               .Help("Time from a tree build's start to its rows stored")
                               .Register(*registry)
                               .Add({}, kTreeBuildBuckets)),
        tree_rows_written(prometheus::BuildCounter()
                              .Name("pm_tree_rows_written_total")
                              .Help("Tree rows written to the database")
                              .Register(*registry)
                              .Add({})),
        budget_limit(prometheus::BuildGauge()
                         .Name("pm_http_memory_budget_bytes")
                         .Help("The memory budget of requests in flight, in bytes")
                         .Register(*registry)
                         .Add({})),
        budget_in_use(prometheus::BuildGauge()
                          .Name("pm_http_memory_budget_in_use_bytes")
                          .Help("Bytes of the memory budget that requests in flight hold")
                          .Register(*registry)
                          .Add({})),
        log_published(prometheus::BuildGauge()
                          .Name("pm_log_published_entries")
                          .Help("Entries the change log has published (its size)")
                          .Register(*registry)
                          .Add({})),
        log_waiting(prometheus::BuildGauge()
                        .Name("pm_log_waiting_changes")
                        .Help("Changes written and not yet published in the change log")
                        .Register(*registry)
                        .Add({})),
        log_oldest_age(prometheus::BuildGauge()
                           .Name("pm_log_oldest_waiting_change_age_seconds")
                           .Help("Age of the oldest change not yet published; 0 when none waits")
                           .Register(*registry)
                           .Add({})),
        log_rolled_back(prometheus::BuildGauge()
                            .Name("pm_log_rolled_back")
                            .Help("1 when the change log stopped serving: its database was rolled back or altered")
                            .Register(*registry)
                            .Add({})),
        purge_started(prometheus::BuildGauge()
                          .Name("pm_purge_last_start_time_seconds")
                          .Help("Unix time at which the last nightly purge started")
                          .Register(*registry)),
        purge_success(prometheus::BuildGauge()
                          .Name("pm_purge_last_success")
                          .Help("1 when the last nightly purge succeeded, else 0")
                          .Register(*registry)),
        purge_removed(prometheus::BuildGauge()
                          .Name("pm_purge_last_removed_data_points")
                          .Help("Data points the last nightly purge removed")
                          .Register(*registry)) {
    // The version travels as a label because a sample's value can only be a number. No member
    // keeps the gauge, since nothing changes it afterwards.
    prometheus::BuildGauge()
        .Name("pm_build_info")
        .Help("The running build, by version; always 1")
        .Register(*registry)
        .Add({{"version", std::string(version)}})
        .Set(1);
    // Makes a counter for each operation and for each pair of operation and error kind, whether or
    // not it ever occurs, so that CountDbCall and CountDbError are plain array accesses and a
    // first error shows as a rise from 0 instead of a new series.
    for (size_t i = 0; i < kDbCalls; ++i) {
      const std::string operation(CallName(static_cast<DbCall>(i)));
      calls[i] = &db_calls.Add({{"operation", operation}});
      for (size_t k = 0; k < kErrorCodes; ++k) {
        errors[i][k] = &db_errors.Add(
            {{"operation", operation}, {"kind", std::string(KindName(static_cast<ErrorCode>(k)))}});
      }
    }
    // A refusal with a status not listed there is counted too, but its series appears only with
    // the first one.
    for (const int status : Metrics::kKnownRefusals) refusals.Show(status);
    tree_builds_ok = &tree_builds.Add({{"result", "ok"}});
    tree_builds_failed = &tree_builds.Add({{"result", "failed"}});
  }

  // Must stay the first member: members are initialised in the order of declaration, and the
  // references below come from families registered in it. They stay valid as long as the registry
  // lives.
  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& request_seconds;
  ByStatus refusals;
  prometheus::Gauge& open_connections;
  prometheus::Family<prometheus::Counter>& db_calls;
  prometheus::Family<prometheus::Counter>& db_errors;
  prometheus::Gauge& pool_in_use;
  prometheus::Gauge& pool_max;
  prometheus::Gauge& tree_builds_running;
  prometheus::Gauge& tree_build_rows;
  prometheus::Family<prometheus::Counter>& tree_builds;
  prometheus::Histogram& tree_build_seconds;
  prometheus::Counter& tree_rows_written;
  prometheus::Gauge& budget_limit;
  prometheus::Gauge& budget_in_use;
  prometheus::Gauge& log_published;
  prometheus::Gauge& log_waiting;
  prometheus::Gauge& log_oldest_age;
  prometheus::Gauge& log_rolled_back;
  // The purge values are kept as families without a gauge. RecordPurge adds the gauge, so before
  // the first recorded purge there is no sample, where a ready-made gauge would show 0 and read as
  // a failed purge.
  prometheus::Family<prometheus::Gauge>& purge_started;
  prometheus::Family<prometheus::Gauge>& purge_success;
  prometheus::Family<prometheus::Gauge>& purge_removed;

  std::array<prometheus::Counter*, kDbCalls> calls{};
  std::array<std::array<prometheus::Counter*, kErrorCodes>, kDbCalls> errors{};
  prometheus::Counter* tree_builds_ok = nullptr;
  prometheus::Counter* tree_builds_failed = nullptr;

  // The rows so far belong to the builds in progress: both change together.
  Mutex builds_mu;
  int builds_running GUARDED_BY(builds_mu) = 0;

  // Ends one build, whatever its outcome. The count stops at 0, so an end without a start cannot
  // make it negative. The rows gauge is a sum over all running builds and goes back to 0 only with
  // the last of them: if builds with 3000 and 500 rows run together and the first ends, it stays
  // at 3500 until the second ends too.
  void EndBuild() {
    MutexLock lock(builds_mu);
    if (builds_running > 0) --builds_running;
    tree_builds_running.Set(builds_running);
    if (builds_running == 0) tree_build_rows.Set(0);
  }

  // The waiting changes and the time of the oldest, set together.
  Mutex log_mu;
  // Kept as plain values and not set into the gauges at once, because the age grows between calls
  // of SetLogWaiting; Text works it out from these at each scrape.
  uint64_t log_waiting_changes GUARDED_BY(log_mu) = 0;
  std::time_t log_oldest GUARDED_BY(log_mu) = 0;

  struct Budget {
    uint64_t limit;
    std::function<uint64_t()> in_use;
  };
  // Held while a scrape asks the sources, so that a source's Watch, gone,
  // means it is asked no more.
  Mutex watch_mu;
  // Numbers are handed out once and not used again, so an old Watch cannot remove a later source.
  uint64_t next_watch GUARDED_BY(watch_mu) = 1;
  std::map<uint64_t, Budget> budgets GUARDED_BY(watch_mu);

  Mutex routes_mu;
  // Series are never removed, and a deque keeps their addresses.
  std::deque<RouteSeries> routes GUARDED_BY(routes_mu);
  // Finds the entries of routes by method and pattern, as Route has normalised them; the pointers
  // hold because of the deque.
  std::map<std::pair<std::string, std::string>, RouteSeries*, std::less<>> route_index
      GUARDED_BY(routes_mu);
};

Metrics::Metrics(std::string_view version) : state_(std::make_unique<State>(version)) {}

Metrics::~Metrics() = default;

// Ends this Watch's own registration before taking over the other's, which would otherwise stay in
// budgets with nobody left to remove it. The other keeps its id_, but with metrics_ null its Reset
// does nothing, so the source is unwatched once.
Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Reset();
    metrics_ = std::exchange(other.metrics_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

// Clears metrics_ before the call to Unwatch, so a repeated Reset has no effect.
void Watch::Reset() {
  if (metrics_ != nullptr) std::exchange(metrics_, nullptr)->Unwatch(id_);
}

// Gives the series for a route, made on the first call for its key. Requests that match no pattern
// share one series with the method "any", so that arbitrary method names in them cannot add series
// without bound.
RouteSeries& Metrics::Route(std::string_view method, std::string_view pattern, Latency buckets) {
  State& s = *state_;
  const bool unmatched = pattern.empty();
  std::pair<std::string, std::string> key{unmatched ? "any" : std::string(method),
                                          unmatched ? std::string(kUnmatchedRoute)
                                                    : std::string(pattern)};
  MutexLock lock(s.routes_mu);
  // The choice of buckets counts only on the first call for a key; a later call with another
  // Latency gets the existing histogram.
  if (auto it = s.route_index.find(key); it != s.route_index.end()) return *it->second;
  prometheus::Histogram& latency =
      s.request_seconds.Add({{"method", key.first}, {"route", key.second}},
                            buckets == Latency::kTree ? kTreeRequestBuckets : kRequestBuckets);
  // The key is still read here and moved only into the index afterwards, so the order of these two
  // steps matters.
  RouteSeries& series = s.routes.emplace_back(key.first, key.second, s.requests, latency);
  s.route_index.emplace(std::move(key), &series);
  return series;
}

void Metrics::ObserveRequest(RouteSeries& route, int status, double seconds) {
  route.Observe(status, seconds);
}

void Metrics::CountRefusal(int status) { state_->refusals.Increment(status); }

// Adds a source whose limit and use go into the totals of each scrape until its entry is erased.
// Several sources may be registered at once: limits of 100 and 50 are shown as 150.
Watch Metrics::WatchMemoryBudget(uint64_t limit, std::function<uint64_t()> in_use) {
  State& s = *state_;
  MutexLock lock(s.watch_mu);
  const uint64_t id = s.next_watch++;
  s.budgets.emplace(id, State::Budget{limit, std::move(in_use)});
  return Watch(this, id);
}

// Waits for a scrape that is asking the sources, so after the return whatever in_use refers to may
// be destroyed. For the same reason in_use must not end its own Watch or register another: Text
// calls it with watch_mu held.
void Metrics::Unwatch(uint64_t id) {
  State& s = *state_;
  MutexLock lock(s.watch_mu);
  s.budgets.erase(id);
}

void Metrics::ConnectionOpened() { state_->open_connections.Increment(); }
void Metrics::ConnectionClosed() { state_->open_connections.Decrement(); }

void Metrics::PoolClientTaken() { state_->pool_in_use.Increment(); }
void Metrics::PoolClientReturned() { state_->pool_in_use.Decrement(); }
void Metrics::SetPoolMaxClients(int64_t clients) {
  state_->pool_max.Set(static_cast<double>(clients));
}

void Metrics::CountDbCall(DbCall call) { state_->calls[static_cast<size_t>(call)]->Increment(); }

void Metrics::CountDbError(DbCall call, ErrorCode kind) {
  state_->errors[static_cast<size_t>(call)][static_cast<size_t>(kind)]->Increment();
}

// Needs exactly one TreeBuildEnded or TreeBuildAbandoned to follow, or the build counts as running
// for the life of the process.
void Metrics::TreeBuildStarted() {
  State& s = *state_;
  MutexLock lock(s.builds_mu);
  ++s.builds_running;
  s.tree_builds_running.Set(s.builds_running);
}

// Failed builds go into the duration histogram as well; only the counter tells the results apart.
void Metrics::TreeBuildEnded(double seconds, bool ok) {
  State& s = *state_;
  (ok ? s.tree_builds_ok : s.tree_builds_failed)->Increment();
  s.tree_build_seconds.Observe(seconds);
  s.EndBuild();
}

// Takes the build off the running count without a result or a duration, so pm_tree_builds_total
// and the histogram do not change.
void Metrics::TreeBuildAbandoned() { state_->EndBuild(); }

// The running total takes all rows, the progress gauge only those reported during a build. Rows
// added to the gauge with no build running would stay there and be counted towards the next build.
void Metrics::CountTreeRowsWritten(uint64_t rows) {
  State& s = *state_;
  s.tree_rows_written.Increment(static_cast<double>(rows));
  MutexLock lock(s.builds_mu);
  if (s.builds_running > 0) s.tree_build_rows.Increment(static_cast<double>(rows));
}

void Metrics::SetLogPublished(uint64_t entries) {
  state_->log_published.Set(static_cast<double>(entries));
}

// Both values change under one lock, so that a scrape cannot pair a new count with the old time.
// With changes at 0, oldest is not used.
void Metrics::SetLogWaiting(uint64_t changes, std::time_t oldest) {
  State& s = *state_;
  MutexLock lock(s.log_mu);
  s.log_waiting_changes = changes;
  s.log_oldest = oldest;
}

// Nothing here sets the gauge back to 0, so it stays at 1 until the process ends.
void Metrics::SetLogRolledBack() { state_->log_rolled_back.Set(1); }

// Add with empty labels makes each gauge on the first purge and gives the same one afterwards.
void Metrics::RecordPurge(std::time_t started, bool ok, int64_t removed) {
  State& s = *state_;
  s.purge_started.Add({}).Set(static_cast<double>(started));
  s.purge_success.Add({}).Set(ok ? 1 : 0);
  s.purge_removed.Add({}).Set(static_cast<double>(removed));
}

namespace {

// Builds a family outside the registry for a figure that is read afresh at each scrape; a
// registered counter could only be incremented, not set to a total read elsewhere. The value has
// to go into the field that matches type, because the serializer reads just that one.
prometheus::MetricFamily ProcessFamily(std::string name, std::string help,
                                       prometheus::MetricType type, double value) {
  prometheus::ClientMetric sample;
  (type == prometheus::MetricType::Counter ? sample.counter.value : sample.gauge.value) = value;
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(sample)}};
}

}  // namespace
// Refreshes the gauges that depend on the moment first, then collects, adds the process figures,
// sorts and serializes. Although const, it changes gauges through state_.
std::string Metrics::Text() const {
  State& s = *state_;
  {
    // Held while the sources are called, and released before the registry is collected.
    MutexLock lock(s.watch_mu);
    uint64_t limit = 0, in_use = 0;
    for (const auto& [id, budget] : s.budgets) {
      limit += budget.limit;
      in_use += budget.in_use();
    }
    s.budget_limit.Set(static_cast<double>(limit));
    s.budget_in_use.Set(static_cast<double>(in_use));
  }
  {
    MutexLock lock(s.log_mu);
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    s.log_waiting.Set(static_cast<double>(s.log_waiting_changes));
    // The clamp keeps the age from going negative when the system clock is set back: with the
    // oldest change at 1000, a clock at 1030 gives 30 and one at 990 gives 0.
    s.log_oldest_age.Set(s.log_waiting_changes == 0
                             ? 0.0
                             : static_cast<double>(std::max<std::time_t>(0, now - s.log_oldest)));
  }
  // Takes the values as they are now, so a gauge set after this line would show only in the next
  // scrape.
  std::vector<prometheus::MetricFamily> families = s.registry->Collect();
  // When the process figures cannot be read, their families are left out instead of being shown as
  // zeros.
  if (const std::optional<ProcessStats> p = ReadProcessStats()) {
    using prometheus::MetricType;
    families.push_back(ProcessFamily("process_cpu_seconds_total",
                                     "Total user and system CPU time spent in seconds",
                                     MetricType::Counter, p->cpu_seconds));
    families.push_back(ProcessFamily("process_resident_memory_bytes",
                                     "Resident memory size in bytes", MetricType::Gauge,
                                     p->resident_bytes));
    families.push_back(ProcessFamily("process_virtual_memory_bytes",
                                     "Virtual memory size in bytes", MetricType::Gauge,
                                     p->virtual_bytes));
    families.push_back(ProcessFamily("process_open_fds", "Number of open file descriptors",
                                     MetricType::Gauge, p->open_fds));
    families.push_back(ProcessFamily("process_max_fds",
                                     "Maximum number of open file descriptors",
                                     MetricType::Gauge, p->max_fds));
    families.push_back(ProcessFamily("process_start_time_seconds",
                                     "Start time of the process since unix epoch in seconds",
                                     MetricType::Gauge, p->start_time_seconds));
  }
  // Puts the process families in among the registered ones by name, so the order does not depend
  // on where a family came from. The two texts appended below are already rendered and stay
  // outside this order.
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str() + LogAlarmText() + WitnessText();  // the witnesses last
}

// Made by the first call; the language has other threads that call meanwhile wait until it is
// complete.
Metrics& Process() {
  // Never destroyed: detached threads (the purge, requests still running at
  // exit) may record until the process ends.
  static Metrics* const metrics = new Metrics(PM_VERSION);
  return *metrics;
}

}  // namespace pm::metrics
