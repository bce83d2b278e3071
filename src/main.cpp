// pm-server's entry: connect to MongoDB, start the nightly purge, serve HTTP.
// The settings: the MongoDB address, from PM_MONGODB_URI, the head
// signing key file, from PM_SIGNING_KEY, the change log's database, from
// PM_LOG_DATABASE (default pm_log), whether it runs, from PM_CHANGE_LOG
// (default: when there is a signing key), the folder of its state file,
// from PM_STATE_DIR (default var), the backlog at which its writers wait,
// from PM_LOG_MAX_BACKLOG (default 32768, 0 for none), the witness list, from PM_WITNESSES, the metrics address, from PM_METRICS_ADDR, and the TLS certificate and
// key files, from PM_TLS_CERT and PM_TLS_KEY.
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cstdint>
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
#include "note/witness_list.h"
#include "output/line_sink.h"
#include "server/handlers_proof.h"
#include "server/installed_log.h"
#include "server/metrics_listener.h"
#include "server/start.h"
#include "tlog/change_log.h"
#include "tlog/guarded_reader.h"
#include "tlog/proof.h"
#include "tlog/tile_cache.h"
#include "tlog/witnessed_reader.h"
#include "tlog/witnessing.h"

namespace {

constexpr const char* kDefaultUri = "mongodb://127.0.0.1:27017";
constexpr const char* kDatabaseName = "pm";
constexpr const char* kDefaultLogDatabase = "pm_log";
constexpr const char* kDefaultStateDir = "var";
// Numbers claimed and not yet walked at which writers wait for the log
// (docs/log-integration.md, "Back-pressure"): far above what a log at pace leaves
// waiting (about a second of changes) and above what a lease hand-over
// gathers, so that only a log that cannot keep up slows the writers.
constexpr int64_t kDefaultMaxBacklog = 32768;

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
  // Without a signing key nobody could read the log (its checkpoints are
  // signed), so it runs only with one, or with PM_CHANGE_LOG=on. Off runs
  // without it, also to measure what it costs (bench/log_bench.sh): changes
  // are then neither logged nor serialised.
  const std::string log_setting = Setting("PM_CHANGE_LOG", "");
  if (!log_setting.empty() && log_setting != "on" && log_setting != "off") {
    pm::output::Stderr().Write("cannot use PM_CHANGE_LOG " + log_setting +
                               ": it is on, off or unset\n");
    return 1;
  }
  int64_t max_backlog = kDefaultMaxBacklog;
  if (const std::string text = Setting("PM_LOG_MAX_BACKLOG", ""); !text.empty()) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), max_backlog);
    if (ec != std::errc() || end != text.data() + text.size() || max_backlog < 0) {
      pm::output::Stderr().Write("cannot use PM_LOG_MAX_BACKLOG " + text +
                                 ": it is a number of changes, 0 for no bound\n");
      return 1;
    }
  }
  const bool logged = log_setting == "on" ||
                      (log_setting.empty() && pm::server::InstalledHeadSigner() != nullptr);
  // The witnesses cosign the checkpoints we sign: read before anything
  // serves, so that a list that is set but unusable stops the start.
  std::optional<pm::note::WitnessList> witness_list;
  if (const std::string path = Setting("PM_WITNESSES", ""); !path.empty()) {
    auto list = pm::note::ReadWitnessList(path);
    if (!list || !logged || pm::server::InstalledHeadSigner() == nullptr) {
      pm::output::Stderr().Write(
          "cannot use PM_WITNESSES " + path + ": " +
          (list ? std::string("it needs the change log and PM_SIGNING_KEY") : list.error().message) +
          "\n");
      return 1;
    }
    witness_list = std::move(*list);
  }
  pm::db::PointWriter* writer = nullptr;  // every data point write, picked here once
  pm::tlog::LogReader* log_reader = nullptr;  // null: the log routes answer 503
  pm::tlog::ChangeLog* change_log = nullptr;
  if (logged) {
    pm::tlog::ChangeLogOptions log_options;
    const std::string state_dir = Setting("PM_STATE_DIR", kDefaultStateDir);
    ::mkdir(state_dir.c_str(), 0700);  // an existing folder is fine; a failure shows in Open
    log_options.state_file = state_dir + "/log-checkpoint";
    log_options.state_dir = state_dir;
    log_options.signer = pm::server::InstalledHeadSigner();
    log_options.max_backlog = max_backlog;
    // Full tiles never change: the routes and the witnesses' proofs read
    // each from the database once, up to 64 MiB of them.
    // Set once below, before the first checkpoint is offered; static, so
    // that the witness threads may read it for as long as the process runs.
    static std::atomic<pm::tlog::LogReader*> tiles{nullptr};
    pm::tlog::Witnessing* witnessing = nullptr;
    if (witness_list) {
      pm::tlog::WitnessingOptions witness_options;
      witness_options.list = std::move(*witness_list);
      // Another process's cosigned checkpoint is served only under our key.
      auto log_key = pm::server::InstalledHeadSigner()->MakeVerifier();
      if (!log_key) {
        pm::output::Stderr().Write("cannot use PM_WITNESSES: " + log_key.error().message + "\n");
        return 1;
      }
      witness_options.log_key = std::move(*log_key);
      // From the witness threads, several at once: the tile cache and the
      // log store are thread-safe, and each proof has its own hash reader.
      witness_options.proofs = [](uint64_t old_size, uint64_t new_size) {
        pm::tlog::TileHashReader hashes(*tiles.load(), new_size);
        return pm::tlog::ConsistencyProof(old_size, new_size, hashes);
      };
      auto started = pm::tlog::Witnessing::Start(std::move(witness_options));
      if (!started) {
        pm::output::Stderr().Write("cannot use PM_WITNESSES: " + started.error().message + "\n");
        return 1;
      }
      witnessing = started->release();  // lives as long as the process
    }
    log_options.witnesses = witnessing;
    // The stores the log works over, built here once.
    const auto* log_store = new pm::db::LogStore(
        **dp, Setting("PM_LOG_DATABASE", kDefaultLogDatabase), pm::tlog::NewInstanceName());
    const auto* log_points = new pm::db::DataPointStore(**dp);
    change_log = new pm::tlog::ChangeLog(*log_store, *log_points, std::move(log_options),
                                         pm::output::Stderr());
    if (pm::Status opened = change_log->Open(); !opened) {
      pm::output::Stderr().Write("cannot start the change log: " + opened.error().message + "\n");
      return 1;
    }
    // Before the integrator, which alone offers checkpoints: the
    // witnesses ask for no proof before one is offered.
    tiles = new pm::tlog::FullTileCache(change_log->Reader(), size_t{64} << 20);
    pm::server::InstallChangeLog(change_log);
    change_log->StartIntegrator();
    // What the routes serve is never less than this process served or
    // signed (tlog/guarded_reader.h).
    log_reader = new pm::tlog::GuardedReader(
        *tiles.load(), change_log->Floor(),
        [change_log](const std::string& why) { return change_log->StopServing(why); });
    if (witnessing != nullptr) log_reader = new pm::tlog::WitnessedReader(*log_reader, *witnessing);
    writer = change_log;
  } else {
    // A log database that holds a log is kept whole: a change made here
    // would be in no entry of it, and its replay would no longer give the
    // store. Writes are refused then, and reads go on.
    const std::string log_database = Setting("PM_LOG_DATABASE", kDefaultLogDatabase);
    const pm::db::LogStore log_store(**dp, log_database);
    auto empty = log_store.Empty();
    if (!empty) {
      pm::output::Stderr().Write("cannot read the log database " + log_database + ": " +
                                 empty.error().message + "\n");
      return 1;
    }
    if (*empty) {
      writer = new pm::db::StoreWriter(**dp);
    } else {
      const std::string why = "writes are refused: the change log is off (" +
                              std::string(log_setting == "off" ? "PM_CHANGE_LOG=off"
                                                               : "no PM_SIGNING_KEY") +
                              ") while the log database " + log_database +
                              " holds a log, which no change made now would be in";
      pm::output::Stderr().Write("change log: " + why +
                                 "; reads are served. Run with the log on to write.\n");
      writer = new pm::db::RefusingWriter(why);
    }
  }
  pm::db::NightlyPurge purge(*dp, pm::output::Stdout(), pm::output::Stderr(), *writer);

  // The clean stop of the log: the unlocks of the changes already answered,
  // then the lease and this process's heartbeat given up.
  auto leave_log = [change_log] {
    if (change_log == nullptr) return;
    change_log->FlushReleases();
    change_log->Leave();
  };
  pm::server::Start(**dp, *writer, std::move(*tls), purge, log_reader, leave_log,
                    change_log != nullptr);
  leave_log();
  // Serving ended: leave at once, without tearing down what the purge
  // scheduler and in-flight requests may still be using.
  std::_Exit(0);
}
