// The request metrics stage: counts each request that ran the middleware
// chain by its route's pattern and its status, and times the rest of the
// chain into the route's latency histogram. Made per route
// (Router::UseForEachRoute), so the route's series are looked up once at
// start-up; requests that match no route share one series.
#pragma once

#include "http/router.h"
#include "metrics/metrics.h"

namespace pm::http {

// m must outlive the router.
RouteStageFactory MakeRequestMetricsStage(metrics::Metrics& m);

}  // namespace pm::http
