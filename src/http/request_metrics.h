// The request metrics stage: counts each request that ran the middleware
// chain by its route's pattern and its status, and times the rest of the
// chain into the route's latency histogram. Made per route
// (Router::UseForEachRoute), so the route's series are looked up once at
// start-up; requests that match no route share one series. latency_of gives
// each route's latency buckets (without one, every route has the request
// buckets).
#pragma once

#include "http/router.h"
#include "metrics/metrics.h"

namespace pm::http {

// m must outlive the router.
using LatencyOf = metrics::Latency (*)(std::string_view method, std::string_view pattern);
RouteStageFactory MakeRequestMetricsStage(metrics::Metrics& m, LatencyOf latency_of = nullptr);

}  // namespace pm::http
