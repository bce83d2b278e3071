// Start: builds the service's router (request metrics, request log, panic
// recovery, CORS, the handle injector, then the route table, its destructive
// routes behind the admin token when one is set) and serves HTTP, or HTTPS,
// on port 22132 until it fails or a signal stops it.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "db/mongo.h"
#include "db/nightly.h"
#include "db/point_writer.h"
#include "http/router.h"
#include "http/tls.h"
#include "output/line_sink.h"
#include "tlog/reader.h"

namespace pm::server {

inline constexpr uint16_t kPort = 22132;

// The router with the whole middleware chain and every route registered.
// writer makes every data point write (both outlive the router); log serves
// the change log's routes (null: they answer 503); a non-empty
// `admin_token` guards the routes the table marks.
http::Router BuildRouter(const db::Database& dp, db::PointWriter& writer, output::LineSink& out,
                         output::LineSink& err, bool log_color, tlog::LogReader* log = nullptr,
                         std::string_view admin_token = {});

// The TLS context of PM_TLS_CERT and PM_TLS_KEY (PEM files); nullptr when
// neither is set. Only one of them set, or a file that cannot be used, is
// an error whose message says which and why.
[[nodiscard]] Result<std::shared_ptr<http::TlsContext>> TlsFromEnvironment();

// Writes the listening line, then serves (over TLS with `tls`) until serving
// fails, and returns then without reporting the failure. SIGTERM or SIGINT
// stops `purge` and drains (at most 10 s); the process then writes one line
// on standard error and exits from here: 0, or 128 + the signal when a
// second signal cut the drain short.
// writer makes every data point write; log serves the change log's routes
// (null: they answer 503). before_leaving runs once the drain after a first
// signal is over, before the line and the exit (the change log's clean
// stop); not after a second signal, which leaves at once. logged_writes:
// writer is the change log, whose writes wait for its group commits, so
// the workers default to their most (PM_WORKER_THREADS still wins).
void Start(const db::Database& dp, db::PointWriter& writer, std::shared_ptr<http::TlsContext> tls,
           db::NightlyPurge& purge, tlog::LogReader* log = nullptr,
           std::function<void()> before_leaving = {}, bool logged_writes = false);

}  // namespace pm::server
