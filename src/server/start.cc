#include "server/start.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "http/cors.h"
#include "http/cpu_limits.h"
#include "http/http_server.h"
#include "http/memory_budget.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "http/request_metrics.h"
#include "http/thread_sizes.h"
#include "http/time_outs.h"
#include "metrics/metrics.h"
#include "server/admin_token.h"
#include "server/handlers_log.h"
#include "server/metrics_listener.h"
#include "server/mgo_inserter.h"
#include "server/writer_inserter.h"
#include "server/routes.h"

namespace pm::server {

http::Router BuildRouter(const db::Database& dp, db::PointWriter& writer, output::LineSink& out,
                         output::LineSink& err, bool log_color, tlog::LogReader* log,
                         std::string_view admin_token) {
  http::Router router;
  router.UseForEachRoute(http::MakeRequestMetricsStage(metrics::Process(), RouteLatency));
  router.Use(http::MakeRequestLogStage(out, log_color));
  router.Use(http::MakeRecoveryStage(err));
  router.Use(http::MakeCorsStage(http::ServiceCorsConfig()));
  router.Use(MgoInserter(dp));
  router.Use(WriterInserter(writer));
  router.Use(LogInserter(log));
  RegisterRoutes(router, admin_token, err);
  return router;
}

namespace {

// The variable's value, or "" when unset.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The one line on standard error when serving has stopped on a signal.
std::string StopLine(const http::ServerOptions::Stop::Report& report) {
  std::string line = report.second_signal ? "Server stopped at once on a second "
                                          : "Server stopped on ";
  line += SignalName(report.signal);
  if (report.connections_cut_off > 0) {
    if (!report.second_signal) line += " after the drain time";
    line += "; " + std::to_string(report.connections_cut_off) + " connection" +
            (report.connections_cut_off == 1 ? "" : "s") + " cut off";
  }
  return line + ".\n";
}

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

// PM_BODY_TIMEOUT_SECONDS: how long a request begun may bring nothing;
// PM_IDLE_TIMEOUT_SECONDS: how long a connection may wait for a request.
void TimeOutsFromEnv(http::ServerOptions& options) {
  const auto read = [](const char* name, std::chrono::milliseconds& timeout) {
    const std::string text = Setting(name);
    if (text.empty()) return;
    if (auto seconds = http::ParseTimeOutSeconds(text)) {
      timeout = *seconds;
    } else {
      output::Stderr().Write(std::string(name) + " ignored (" + seconds.error().message +
                             "): it stays " +
                             std::to_string(timeout.count() / 1000) + " s\n");
    }
  };
  read("PM_BODY_TIMEOUT_SECONDS", options.body_timeout);
  read("PM_IDLE_TIMEOUT_SECONDS", options.idle_timeout);
}

}  // namespace

Result<std::shared_ptr<http::TlsContext>> TlsFromEnvironment() {
  const std::string certificate = Setting("PM_TLS_CERT");
  const std::string key = Setting("PM_TLS_KEY");
  if (certificate.empty() && key.empty()) return nullptr;
  if (certificate.empty() || key.empty()) {
    return InvalidArgumentError(std::string(certificate.empty() ? "PM_TLS_KEY" : "PM_TLS_CERT") +
                                " is set without " +
                                (certificate.empty() ? "PM_TLS_CERT" : "PM_TLS_KEY") +
                                ": HTTPS needs both, plain HTTP neither");
  }
  return http::MakeTlsContext(certificate, key);
}

void Start(const db::Database& dp, db::PointWriter& writer, std::shared_ptr<http::TlsContext> tls,
           db::NightlyPurge& purge, tlog::LogReader* log,
           std::function<void()> before_leaving, bool logged_writes) {
  const http::Router router =
      BuildRouter(dp, writer, output::Stdout(), output::Stderr(), http::LogColorWanted(), log,
                  AdminTokenFromEnvironment());
  // PM_HTTP_PORT moves it, so that several processes can share one machine
  // (the change log's multi-process test); 22132 otherwise.
  uint16_t port = kPort;
  if (const char* text = std::getenv("PM_HTTP_PORT"); text != nullptr && *text != '\0') {
    const int wanted = std::atoi(text);
    if (wanted > 0 && wanted < 65536) port = static_cast<uint16_t>(wanted);
  }
  output::Stderr().Write("Server running at :" + std::to_string(port) +
                         (tls ? " (HTTPS)\n" : "\n"));
  http::ServerOptions options;
  options.tls = std::move(tls);
  options.stop.signals = {SIGTERM, SIGINT};
  options.stop.on_signal = [&purge](int) { purge.Stop(); };
  // Leaves from here: requests cut off may still run on workers, and what
  // they use (the router, the database handle) is not torn down under them.
  options.stop.on_stopped = [&before_leaving](const http::ServerOptions::Stop::Report& report) {
    if (!report.second_signal && before_leaving) before_leaving();
    output::Stderr().Write(StopLine(report));
    output::DeferredLines::FlushThisThread();  // an I/O thread keeps its lines for its loop
    std::_Exit(report.second_signal ? 128 + report.signal : 0);
  };
  options.metrics = &metrics::Process();
  // One reserve for both listeners: the metrics listener's places come out
  // of this port's share.
  options.reserved_descriptors += static_cast<int>(kMetricsConnections);
  http::ThreadOverrides overrides = ThreadOverridesFromEnv();
  // A logged write holds its worker while its steps wait to be written
  // together with the others': the more workers, the larger each batch
  // and the fewer database calls per change (on three CPUs, 32 workers
  // instead of 12 took creates with the log from about 880 to 1 300 a
  // second; bench/results/latest.md).
  if (logged_writes && !overrides.worker_threads) overrides.worker_threads = http::kMaxWorkerThreads;
  const http::ThreadSizes sizes =
      http::SizeThreads({http::AffinityCpus(), http::ReadCpuQuota()}, overrides);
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
  TimeOutsFromEnv(options);
  (void)http::Serve(router, port, options);
}

}  // namespace pm::server
