#include "server/start.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "db/mgo_inserter.h"
#include "server/cors.h"
#include "server/handlers.h"
#include "server/http_server.h"
#include "server/memory_budget.h"
#include "server/recovery.h"
#include "server/request_log.h"

namespace pm::server {

Router BuildRouter(const db::Database& dp, output::LineSink& out, output::LineSink& err,
                   bool log_color) {
  Router router;
  router.Use(MakeRequestLogStage(out, log_color));
  router.Use(MakeRecoveryStage(err));
  router.Use(MakeCorsStage(ServiceCorsConfig()));
  router.Use(db::MgoInserter(dp));
  RegisterRoutes(router);
  return router;
}

void Start(const db::Database& dp) {
  const Router router = BuildRouter(dp, output::Stdout(), output::Stderr(), LogColorWanted());
  output::Stderr().Write("Server running at :" + std::to_string(kPort) + "\n");
  ServerOptions options;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.io_threads = std::clamp(cores, 1, 8);
  if (const char* budget = std::getenv("PM_MEMORY_BUDGET"); budget != nullptr && *budget != '\0') {
    if (auto bytes = ParseMemoryBudget(budget)) {
      options.memory_budget_bytes = *bytes;
    } else {
      output::Stderr().Write("PM_MEMORY_BUDGET ignored (" + bytes.error().message +
                             "): the budget stays 256 MiB\n");
    }
  }
  (void)Serve(router, kPort, options);
}

}  // namespace pm::server
