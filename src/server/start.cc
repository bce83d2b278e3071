#include "server/start.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "http/cors.h"
#include "http/http_server.h"
#include "http/memory_budget.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/request_metrics.h"
#include "metrics/metrics.h"
#include "server/handlers_log.h"
#include "server/mgo_inserter.h"
#include "server/routes.h"

namespace pm::server {

http::Router BuildRouter(const db::Database& dp, output::LineSink& out, output::LineSink& err,
                         bool log_color, tlog::LogReader* log) {
  http::Router router;
  router.UseForEachRoute(http::MakeRequestMetricsStage(metrics::Process()));
  router.Use(http::MakeRequestLogStage(out, log_color));
  router.Use(http::MakeRecoveryStage(err));
  router.Use(http::MakeCorsStage(http::ServiceCorsConfig()));
  router.Use(MgoInserter(dp));
  router.Use(LogInserter(log));
  RegisterRoutes(router);
  return router;
}

void Start(const db::Database& dp, tlog::LogReader* log) {
  const http::Router router =
      BuildRouter(dp, output::Stdout(), output::Stderr(), http::LogColorWanted(), log);
  // PM_HTTP_PORT moves it, so that several processes can share one machine
  // (the change log's multi-process test); 22132 otherwise.
  uint16_t port = kPort;
  if (const char* text = std::getenv("PM_HTTP_PORT"); text != nullptr && *text != '\0') {
    const int wanted = std::atoi(text);
    if (wanted > 0 && wanted < 65536) port = static_cast<uint16_t>(wanted);
  }
  output::Stderr().Write("Server running at :" + std::to_string(port) + "\n");
  http::ServerOptions options;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.io_threads = std::clamp(cores, 1, 8);
  options.metrics = &metrics::Process();
  if (const char* budget = std::getenv("PM_MEMORY_BUDGET"); budget != nullptr && *budget != '\0') {
    if (auto bytes = http::ParseMemoryBudget(budget)) {
      options.memory_budget_bytes = *bytes;
    } else {
      output::Stderr().Write("PM_MEMORY_BUDGET ignored (" + bytes.error().message +
                             "): the budget stays 256 MiB\n");
    }
  }
  (void)http::Serve(router, port, options);
}

}  // namespace pm::server
