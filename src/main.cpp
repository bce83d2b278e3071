// pm-server's entry: connect to MongoDB, start the nightly purge, serve HTTP.
// The settings: the MongoDB address, from PM_MONGODB_URI, the head
// signing key file, from PM_SIGNING_KEY, the change log's database, from
// PM_LOG_DATABASE (default pm_log), the folder of its state file, from
// PM_STATE_DIR (default var), the metrics address, from PM_METRICS_ADDR, and the TLS certificate and
// key files, from PM_TLS_CERT and PM_TLS_KEY.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "db/connect.h"
#include "db/data_point_store.h"
#include "db/log_store.h"
#include "db/point_writer.h"
#include "db/driver.h"
#include "db/nightly.h"
#include "note/key_file.h"
#include "output/line_sink.h"
#include "server/handlers_proof.h"
#include "server/installed_log.h"
#include "server/metrics_listener.h"
#include "server/start.h"
#include "tlog/change_log.h"

namespace {

constexpr const char* kDefaultUri = "mongodb://127.0.0.1:27017";
constexpr const char* kDatabaseName = "pm";
constexpr const char* kDefaultLogDatabase = "pm_log";
constexpr const char* kDefaultStateDir = "var";

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  pm::db::InitDriver();

  // The head signing key, before anything else: a key that is set but
  // unusable must stop the service, not leave it serving unsigned.
  if (const char* key_path = std::getenv("PM_SIGNING_KEY"); key_path != nullptr) {
    auto signer = pm::note::ReadKeyFile(key_path);
    if (!signer) {
      pm::output::Stderr().Write("cannot use PM_SIGNING_KEY " + signer.error().message + "\n");
      return 1;
    }
    pm::server::InstallHeadSigner(std::move(*signer));
  }

  auto tls = pm::server::TlsFromEnvironment();
  if (!tls) {
    pm::output::Stderr().Write("cannot serve HTTPS: " + tls.error().message + "\n");
    return 1;
  }

  // The metrics address: unset gives the default, empty turns the listener off.
  const char* metrics_env = std::getenv("PM_METRICS_ADDR");
  const std::string metrics_text =
      metrics_env != nullptr ? metrics_env : std::string(pm::server::kDefaultMetricsAddress);
  std::optional<pm::server::ListenAddress> metrics_address;
  if (!metrics_text.empty()) {
    auto parsed = pm::server::ParseMetricsAddress(metrics_text);
    if (!parsed) {
      pm::output::Stderr().Write("cannot use PM_METRICS_ADDR " + metrics_text + ": " +
                                 parsed.error().message + "\n");
      return 1;
    }
    metrics_address = std::move(*parsed);
  }

  const char* env = std::getenv("PM_MONGODB_URI");
  const std::string uri = env != nullptr && *env != '\0' ? env : kDefaultUri;

  auto dp = pm::db::InitMGO(uri, kDatabaseName);
  if (!dp) {
    pm::output::Stderr().Write("cannot dial mongo" + dp.error().message + "\n");
    return 1;
  }
  pm::output::Stderr().Write("Setup complete.\n");

  if (metrics_address) {
    // The URI was taken by InitMGO, so it makes a readiness check as well.
    auto check = pm::db::ReadinessCheck::For(uri);
    pm::Status listening =
        check ? pm::server::StartMetricsListener(*metrics_address, std::move(*check))
              : pm::Status(std::unexpected(check.error()));
    if (!listening) {
      pm::output::Stderr().Write("cannot listen on PM_METRICS_ADDR " + metrics_text + ": " +
                                 listening.error().message + "\n");
      return 1;
    }
  }

  // The writer and the change log live as long as the process, as the handle
  // does.
  // PM_CHANGE_LOG=off runs without it, only to measure what it costs
  // (bench/log_bench.sh): changes are then neither logged nor serialised.
  pm::db::PointWriter* writer = nullptr;  // every data point write, picked here once
  pm::tlog::LogReader* log_reader = nullptr;  // null: the log routes answer 503
  if (Setting("PM_CHANGE_LOG", "on") != "off") {
    pm::tlog::ChangeLogOptions log_options;
    const std::string state_dir = Setting("PM_STATE_DIR", kDefaultStateDir);
    ::mkdir(state_dir.c_str(), 0700);  // an existing folder is fine; a failure shows at the write
    log_options.state_file = state_dir + "/log-checkpoint";
    log_options.signer = pm::server::InstalledHeadSigner();
    // The stores the log works over, built here once.
    const auto* log_store = new pm::db::LogStore(
        **dp, Setting("PM_LOG_DATABASE", kDefaultLogDatabase), pm::tlog::NewInstanceName());
    const auto* log_points = new pm::db::DataPointStore(**dp);
    auto* change_log = new pm::tlog::ChangeLog(*log_store, *log_points, std::move(log_options),
                                               pm::output::Stderr());
    pm::server::InstallChangeLog(change_log);
    change_log->StartIntegrator();
    log_reader = &change_log->Reader();
    writer = change_log;
  } else {
    writer = new pm::db::StoreWriter(**dp);
  }
  pm::db::NightlyPurge purge(*dp, pm::output::Stdout(), pm::output::Stderr(), *writer);

  pm::server::Start(**dp, *writer, std::move(*tls), purge, log_reader);
  // The settles and unlocks of changes already answered.
  if (auto* change_log = pm::server::InstalledChangeLog(); change_log != nullptr) {
    change_log->FlushReleases();
  }
  // Serving ended: leave at once, without tearing down what the purge
  // scheduler and in-flight requests may still be using.
  std::_Exit(0);
}
