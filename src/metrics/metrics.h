// Metrics: the service's counters, gauges and histograms, and their text
// exposition for Prometheus (format 0.0.4). The layers that see an event
// record it here (the transport its connections, the request chain each
// request, the stores each driver call, tree storage each build, the purge
// each run); the metrics listener serves Text().
//
// This header names no Prometheus type, so the layers that record events
// depend on this small interface only; prometheus-cpp's registry and text
// serializer stay inside metrics.cc. Every call is thread-safe. Series whose
// labels are known in advance (a route, a database operation, an error kind)
// are resolved once, so recording costs an atomic add, not a lookup by name.
#pragma once

#include <cstdint>
#include <ctime>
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
  kDelete,
  kDeleteMany,
  kCount,
  kFind,
  kBulkWrite,
  kDropCollection,
  kDropDatabase,
};

// The series of one route: a counter per status (each made on the status's
// first use and kept) and a latency histogram. Made by Metrics::Route, owned
// by the Metrics that made it.
class RouteSeries;

class Metrics {
 public:
  // `version` is the label of the build-info gauge.
  explicit Metrics(std::string_view version);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The series of the route with this method and pattern (the pattern as
  // registered, never a request's path); an empty pattern stands for every
  // request that matched no route. Asking twice gives the same series. Kept
  // for the life of this object.
  RouteSeries& Route(std::string_view method, std::string_view pattern);
  // One answered request of that route, with its status and how long its
  // chain ran.
  void ObserveRequest(RouteSeries& route, int status, double seconds);

  // An answer the transport gave itself, before or instead of the chain's:
  // 503 when the memory budget is spent (also for an answer replaced after
  // it was built), 413 and 431 for what is too large, 400 for what cannot be
  // read. The chain's own answers are counted by ObserveRequest.
  void CountRefusal(int status);

  // Client connections of the public listener.
  void ConnectionOpened();
  void ConnectionClosed();

  // Database clients taken from the pool and given back, and the pool's size.
  void PoolClientTaken();
  void PoolClientReturned();
  void SetPoolMaxClients(int64_t clients);

  // A driver call, and a driver call that failed, by the kind of its error
  // (a write that matched nothing is the store's answer, not a failure).
  void CountDbCall(DbCall call);
  void CountDbError(DbCall call, ErrorCode kind);

  // A tree built over the data points and stored (ok) or not, with the
  // seconds from the start of the build to its rows stored or given up.
  void ObserveTreeBuild(double seconds, bool ok);
  // Tree rows the store acknowledged.
  void CountTreeRowsWritten(uint64_t rows);

  // A nightly purge's end: when it started, whether it succeeded and how many
  // data points it removed. The purge series appear with the first purge.
  void RecordPurge(std::time_t started, bool ok, int64_t removed);

  // Every series in the text exposition format, families by name.
  [[nodiscard]] std::string Text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's metrics, made on first use with this build's version; the
// transport, the stores, tree storage and the purge record into it.
Metrics& Process();

}  // namespace pm::metrics
