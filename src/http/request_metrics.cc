/*
 * Times the rest of the chain and records it under a series bound when the stage is made.
 */
#include "http/request_metrics.h"

#include <chrono>

namespace pm::http {

RouteStageFactory MakeRequestMetricsStage(metrics::Metrics& m, LatencyOf latency_of) {
  return [&m, latency_of](std::string_view method, std::string_view pattern) -> Stage {
    metrics::RouteSeries& series =
        m.Route(method, pattern,
                latency_of != nullptr ? latency_of(method, pattern) : metrics::Latency::kRequest);
    // Holds the series by reference, so it must not move as later routes are added.
    return [&m, &series](Context& c) {
      const auto start = std::chrono::steady_clock::now();
      c.Next();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // Skipped when Next() throws, so a failure counts only if a later stage caught it.
      m.ObserveRequest(series, c.status(), took.count());
    };
  };
}

}  // namespace pm::http
