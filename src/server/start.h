// Start: builds the service's router (request log, panic recovery, CORS, the
// handle injector, then the route table, its destructive routes behind the
// admin token when one is set) and serves HTTP on port 22132.
#pragma once

#include "db/mongo.h"
#include "http/router.h"
#include "output/line_sink.h"

namespace pm::server {

inline constexpr uint16_t kPort = 22132;

// The router with the whole middleware chain and every route registered;
// a non-empty `admin_token` guards the routes the table marks.
http::Router BuildRouter(const db::Database& dp, output::LineSink& out, output::LineSink& err,
                         bool log_color, std::string_view admin_token);

// Writes the listening line, then serves until serving fails; returns then
// without reporting the failure.
void Start(const db::Database& dp);

}  // namespace pm::server
