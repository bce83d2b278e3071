#include "server/start.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "http/cors.h"
#include "http/http_server.h"
#include "http/memory_budget.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "server/admin_token.h"
#include "server/mgo_inserter.h"
#include "server/routes.h"

namespace pm::server {

http::Router BuildRouter(const db::Database& dp, output::LineSink& out, output::LineSink& err,
                         bool log_color, std::string_view admin_token) {
  http::Router router;
  router.Use(http::MakeRequestLogStage(out, log_color));
  router.Use(http::MakeRecoveryStage(err));
  router.Use(http::MakeCorsStage(http::ServiceCorsConfig()));
  router.Use(MgoInserter(dp));
  RegisterRoutes(router, admin_token, err);
  return router;
}

void Start(const db::Database& dp) {
  const http::Router router = BuildRouter(dp, output::Stdout(), output::Stderr(),
                                         http::LogColorWanted(), AdminTokenFromEnvironment());
  output::Stderr().Write("Server running at :" + std::to_string(kPort) + "\n");
  http::ServerOptions options;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.io_threads = std::clamp(cores, 1, 8);
  if (const char* budget = std::getenv("PM_MEMORY_BUDGET"); budget != nullptr && *budget != '\0') {
    if (auto bytes = http::ParseMemoryBudget(budget)) {
      options.memory_budget_bytes = *bytes;
    } else {
      output::Stderr().Write("PM_MEMORY_BUDGET ignored (" + bytes.error().message +
                             "): the budget stays 256 MiB\n");
    }
  }
  (void)http::Serve(router, kPort, options);
}

}  // namespace pm::server
