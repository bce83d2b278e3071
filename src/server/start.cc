#include "server/start.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "http/cors.h"
#include "http/cpu_limits.h"
#include "http/http_server.h"
#include "http/memory_budget.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/thread_sizes.h"
#include "server/mgo_inserter.h"
#include "server/routes.h"

namespace pm::server {

http::Router BuildRouter(const db::Database& dp, output::LineSink& out, output::LineSink& err,
                         bool log_color) {
  http::Router router;
  router.Use(http::MakeRequestLogStage(out, log_color));
  router.Use(http::MakeRecoveryStage(err));
  router.Use(http::MakeCorsStage(http::ServiceCorsConfig()));
  router.Use(MgoInserter(dp));
  RegisterRoutes(router);
  return router;
}

namespace {

// PM_IO_THREADS and PM_WORKER_THREADS; a value that is not a count is
// ignored with one line, and that pool is sized from the CPUs.
http::ThreadOverrides ThreadOverridesFromEnv() {
  http::ThreadOverrides overrides;
  const auto read = [](const char* name, std::optional<int>& count) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return;
    if (auto parsed = http::ParseThreadCount(text)) {
      count = *parsed;
    } else {
      output::Stderr().Write(std::string(name) + " ignored (" + parsed.error().message +
                             "): sized from the usable CPUs\n");
    }
  };
  read("PM_IO_THREADS", overrides.io_threads);
  read("PM_WORKER_THREADS", overrides.worker_threads);
  return overrides;
}

}  // namespace

void Start(const db::Database& dp) {
  const http::Router router =
      BuildRouter(dp, output::Stdout(), output::Stderr(), http::LogColorWanted());
  output::Stderr().Write("Server running at :" + std::to_string(kPort) + "\n");
  http::ServerOptions options;
  const http::ThreadSizes sizes =
      http::SizeThreads({http::AffinityCpus(), http::ReadCpuQuota()}, ThreadOverridesFromEnv());
  options.io_threads = sizes.io_threads;
  options.worker_threads = sizes.worker_threads;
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
