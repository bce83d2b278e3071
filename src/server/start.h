// Start: builds the service's router (request metrics, request log, panic
// recovery, CORS, the handle injector, then the route table) and serves HTTP
// on port 22132.
#pragma once

#include "db/mongo.h"
#include "http/router.h"
#include "output/line_sink.h"
#include "tlog/reader.h"

namespace pm::server {

inline constexpr uint16_t kPort = 22132;

// The router with the whole middleware chain and every route registered.
// log serves the change log's routes (null: they answer 503).
http::Router BuildRouter(const db::Database& dp, output::LineSink& out, output::LineSink& err,
                         bool log_color, tlog::LogReader* log = nullptr);

// Writes the listening line, then serves until serving fails; returns then
// without reporting the failure.
void Start(const db::Database& dp, tlog::LogReader* log = nullptr);

}  // namespace pm::server
