// The route table: every route of the service with its handler, declared once
// as data. Start registers it; the router's tests and fuzz target take the
// methods and patterns from it. Handlers are plain functions of the request
// context and take the database handle from the context's store under "MGO".
// Routes that destroy stored state are marked for the admin token guard
// (server/admin_token.h), which runs before their handler when a token is set.
#pragma once

#include <span>
#include <string_view>

#include "http/context.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "output/line_sink.h"

namespace pm::server {

// Who may call a route.
enum class Access {
  kOpen,        // every client
  kAdminToken,  // with an admin token set, only clients presenting it
};

struct RouteEntry {
  std::string_view method;
  std::string_view pattern;  // the whole path, group prefix ("/manage", "/dsu") included
  void (*handler)(http::Context&);
  Access access = Access::kOpen;
  // kTree for the routes that may read every data point and build a tree.
  metrics::Latency latency = metrics::Latency::kRequest;
};

// The routes in registration order.
std::span<const RouteEntry> RouteTable();

// The latency buckets of the route with that method and pattern in the
// table (the request buckets for any other).
metrics::Latency RouteLatency(std::string_view method, std::string_view pattern);

// Adds every route of the table to router, in table order. With a non-empty
// `admin_token`, each route marked kAdminToken runs the admin token guard
// (denials written to `err`) before its handler; with an empty one every
// route is open.
void RegisterRoutes(http::Router& router, std::string_view admin_token = {},
                    output::LineSink& err = output::Stderr());

}  // namespace pm::server
