// Metrics: the service's counters, gauges and histograms, and their text
// exposition for Prometheus (format 0.0.4). The layers that see an event
// record it here (the transport its connections, the request chain each
// request, the stores each driver call, tree storage each build, the purge
// each run, the change log's integrator its state); the process's own
// figures and the memory budgets in use are read when Text() is asked for,
// which the metrics listener serves.
//
// This header names no Prometheus type, so the layers that record events
// depend on this small interface only; prometheus-cpp's registry and text
// serializer stay inside metrics.cc. Every call is thread-safe. Series whose
// labels are known in advance (a route, a database operation, an error kind)
// are resolved once, so recording costs an atomic add, not a lookup by name.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::metrics {

// The content type of Text(), as Prometheus asks for the text format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The route label of requests that matched no route, whatever their path, so
// that the number of series stays bounded.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

// The driver calls of the store layer, one label value each.
enum class DbCall {
  kInsert,
  kReplace,
  kUpdate,
  kDelete,
  kDeleteMany,
  kCount,
  kFind,
  kBulkWrite,
  kDropCollection,
  kDropDatabase,
};

// The latency buckets of a route: from half a millisecond to the database's
// 60 s operation time-out, or on to 600 s for the routes that may read every
// data point and build a tree over them (minutes at a million).
enum class Latency { kRequest, kTree };

// The series of one route: a counter per status (each made on the status's
// first use and kept) and a latency histogram. Made by Metrics::Route, owned
// by the Metrics that made it.
class RouteSeries;

class Metrics;

// A source of values read at every scrape, registered with a Metrics. The
// source is asked no more once its Watch is destroyed (or reset), so a Watch
// is kept by the owner of what the source reads.
class Watch {
 public:
  Watch() = default;
  ~Watch() { Reset(); }
  Watch(Watch&& other) noexcept : metrics_(other.metrics_), id_(other.id_) {
    other.metrics_ = nullptr;
  }
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Reset();

 private:
  friend class Metrics;
  Watch(Metrics* metrics, uint64_t id) : metrics_(metrics), id_(id) {}
  Metrics* metrics_ = nullptr;
  uint64_t id_ = 0;
};

class Metrics {
 public:
  // `version` is the label of the build-info gauge.
  explicit Metrics(std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The series of the route with this method and pattern (the pattern as
  // registered, never a request's path); an empty pattern stands for every
  // request that matched no route. Asking twice gives the same series (with
  // the buckets of the first ask). Kept for the life of this object.
  RouteSeries& Route(std::string_view method, std::string_view pattern,
                     Latency latency = Latency::kRequest);
  // One answered request of that route, with its status and how long its
  // chain ran.
  void ObserveRequest(RouteSeries& route, int status, double seconds);

  // An answer the transport gave itself, before or instead of the chain's:
  // 503 when the memory budget is spent (also for an answer replaced after
  // it was built), 413 and 431 for what is too large, 400 for what cannot be
  // read. The chain's own answers are counted by ObserveRequest. Each of
  // kKnownRefusals is shown from zero on.
  static constexpr int kKnownRefusals[] = {400, 413, 431, 503};
  void CountRefusal(int status);

  // The memory budget of a transport: its limit, and the bytes in flight
  // that in_use gives (read at every scrape until the Watch goes). The
  // budgets watched at once are summed.
  [[nodiscard]] Watch WatchMemoryBudget(uint64_t limit, std::function<uint64_t()> in_use);

  // Client connections of the public listener.
  void ConnectionOpened();
  void ConnectionClosed();

  // Database clients taken from the pool and given back, and the pool's size.
  void PoolClientTaken();
  void PoolClientReturned();
  void SetPoolMaxClients(int64_t clients);

  // A driver call, and a driver call that failed, by the kind of its error
  // (a write that matched nothing is the store's answer, not a failure).
  // Every operation and kind is shown from zero on.
  void CountDbCall(DbCall call);
  void CountDbError(DbCall call, ErrorCode kind);

  // A tree build begun (it is in progress until it ends), and its end:
  // stored (ok) or not, with the seconds from its start to its rows stored
  // or given up. Every build begun ends once, here or by TreeBuildAbandoned.
  void TreeBuildStarted();
  void TreeBuildEnded(double seconds, bool ok);
  // The end of a build begun that found nothing to build over: no build.
  void TreeBuildAbandoned();
  // Tree rows the store acknowledged; while a build is in progress, also
  // its rows so far.
  void CountTreeRowsWritten(uint64_t rows);

  // The change log as its integrator last saw it: the entries published
  // (the log's size); the changes written and not yet published, and the
  // Unix time of the oldest of them (its age is shown, from the time of the
  // scrape); and that a rollback of the log database stopped it.
  void SetLogPublished(uint64_t entries);
  void SetLogWaiting(uint64_t changes, std::time_t oldest);
  void SetLogRolledBack();

  // A nightly purge's end: when it started, whether it succeeded and how many
  // data points it removed. The purge series appear with the first purge.
  void RecordPurge(std::time_t started, bool ok, int64_t removed);

  // Every series in the text exposition format, families by name, with the
  // process's own (CPU, memory, descriptors, start time: metrics/process.h)
  // and the watched values as they are at the call.
  [[nodiscard]] std::string Text() const;

 private:
  friend class Watch;
  void Unwatch(uint64_t id);

  struct State;
  std::unique_ptr<State> state_;
};

// The process's metrics, made on first use with this build's version; the
// transport, the stores, tree storage and the purge record into it.
Metrics& Process();

}  // namespace pm::metrics
