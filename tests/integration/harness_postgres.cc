/*
 * Runs a throwaway PostgreSQL cluster for the tests: it is initialised in a fresh temporary
 * directory, started on a free loopback port, and removed with its directory on destruction.
 * Shared() keeps one cluster for the process behind a mutex and hands out shared ownership, so the
 * server lives until the last holder lets go. Databases can be created in it once it has started,
 * each with a new name and a connection URI.
 */
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "harness.h"
#include "harness_internal.h"

namespace pm::testing {
namespace {

// The user and group PostgreSQL runs as when the tests run as root.
std::optional<std::pair<uid_t, gid_t>> PostgresUser() {
  for (const char* name : {"postgres", "nobody"}) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r also returns 0 when the user does not exist and then leaves `found` null, so both
    // checks are needed.
    if (::getpwnam_r(name, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return std::pair{found->pw_uid, found->pw_gid};
  }
  return std::nullopt;
}

// Runs a short-lived program to its end (at most `timeout`). Gives true on
// status 0; records a failure with its output otherwise.
bool RunToEnd(std::vector<std::string> argv, const SpawnOptions& options,
              milliseconds timeout) {
  // Kept for the failure message, because argv is moved away on the next line.
  const std::string what = argv[0];
  auto process = Subprocess::Spawn(std::move(argv), {}, options);
  if (!process) return false;
  const std::optional<int> status = process->WaitForExit(timeout);
  // An empty optional, meaning the program did not end in time, never equals 0 and so falls
  // through to the failure.
  if (status == 0) return true;
  ADD_FAILURE() << what << " "
                << (status ? "ended with status " + std::to_string(*status) : "did not end")
                << "; standard error:\n"
                << process->Stderr() << "\nstandard output:\n"
                << process->Stdout();
  return false;
}

// `mu` guards both other fields. With both empty, no start has been tried or the cluster was
// stopped, and the next Shared() starts one.
struct SharedPostgres {
  std::mutex mu;
  std::shared_ptr<PostgresCluster> cluster;
  std::string broken;  // why it could not be started, once it could not
};

SharedPostgres& SharedCluster() {
  static SharedPostgres* const shared = new SharedPostgres();  // outlives the reaper
  return *shared;
}

}  // namespace

// The lock is held during the whole start, so concurrent first callers wait and get the same
// cluster. A failed start is remembered and not tried again, which spares later tests the long
// timeouts.
std::shared_ptr<PostgresCluster> PostgresCluster::Shared() {
  SharedPostgres& shared = SharedCluster();
  std::lock_guard lock(shared.mu);
  if (shared.cluster) return shared.cluster;
  if (!shared.broken.empty()) {
    ADD_FAILURE() << "the PostgreSQL cluster could not be started earlier: " << shared.broken;
    return nullptr;
  }
  shared.cluster = Start();
  if (!shared.cluster) shared.broken = "see the first failure of this test binary";
  return shared.cluster;
}

// Every early return destroys `pg`, whose destructor stops a process already spawned and removes
// the directory.
std::unique_ptr<PostgresCluster> PostgresCluster::Start() {
  std::unique_ptr<PostgresCluster> pg(new PostgresCluster());
  pg->bin_ = EnvOr("PM_POSTGRESQL_BIN", "/usr/lib/postgresql/15/bin");
  for (const char* program : {"initdb", "postgres", "createdb"}) {
    const std::string path = pg->bin_ + "/" + program;
    if (::access(path.c_str(), X_OK) != 0) {
      ADD_FAILURE() << path << " is not there (" << ErrnoText(errno)
                    << "); ./scripts/setup installs postgresql-15, or set PM_POSTGRESQL_BIN";
      return nullptr;
    }
  }
  std::optional<std::string> dir = MakeTempDir("pm-postgresql-");
  if (!dir) return nullptr;
  pg->dir_ = std::move(*dir);
  // PostgreSQL refuses to run as root, so its programs run as another user, who must own the
  // directory to create the data folder in it.
  if (::geteuid() == 0) {
    pg->as_user_.user_when_root = PostgresUser();
    if (!pg->as_user_.user_when_root) {
      ADD_FAILURE() << "running as root, and neither the user postgres nor nobody exists";
      return nullptr;
    }
    const auto [uid, gid] = *pg->as_user_.user_when_root;
    if (::chown(pg->dir_.c_str(), uid, gid) != 0) {
      ADD_FAILURE() << "chown " << pg->dir_ << ": " << ErrnoText(errno);
      return nullptr;
    }
  }
  const std::string data = pg->dir_ + "/data";
  // Trust authentication is why the URIs and createdb need no password.
  if (!RunToEnd({pg->bin_ + "/initdb", "--pgdata=" + data, "--username=postgres",
                 "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"},
                pg->as_user_, kPostgresReady))
    return nullptr;

  // As with FerretDB, a picked port may be taken before postgres binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    pg->port_ = PickFreePort();
    // The three settings turned off give up crash safety for speed, which costs nothing as the
    // data is deleted anyway. The socket is put in the cluster's own directory, where createdb
    // looks for it.
    pg->process_ = Subprocess::Spawn(
        {pg->bin_ + "/postgres", "-D", data, "-p", std::to_string(pg->port_), "-c",
         "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + pg->dir_, "-c",
         "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
        {}, pg->as_user_);
    if (!pg->process_) return nullptr;
    // Waits for the line, or for the end of its standard error (it ended).
    if (pg->process_->WaitForStderr("ready to accept connections", kPostgresReady)) return pg;
    // Allows 20 ms * 50 = 1 s for the exit. Only a process that has ended and reported a taken
    // port leads to another attempt.
    const std::optional<int> status = pg->process_->WaitForExit(kPoll * 50);
    const std::string err = pg->process_->Stderr();
    if (status && err.find("Address already in use") != std::string::npos) continue;
    ADD_FAILURE() << "PostgreSQL did not become ready on port " << pg->port_
                  << "; its standard error:\n"
                  << err;
    return nullptr;
  }
  ADD_FAILURE() << "PostgreSQL did not start on any of three ports";
  return nullptr;
}

// The server must be gone before its directory is removed, as it still writes there while shutting
// down.
PostgresCluster::~PostgresCluster() {
  if (process_) {
    process_->Signal(SIGINT);  // fast shutdown: ends the sessions of FerretDB too
    if (!process_->WaitForExit(kPostgresStopGrace)) process_->Kill();
    process_.reset();
  }
  if (!dir_.empty()) {
    // With an error_code, remove_all reports errors without throwing, which a destructor must not
    // do; leftovers are ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Names run ferretdb_1, ferretdb_2 and so on; a failed attempt uses up its number too. Gives an
// empty string on failure.
std::string PostgresCluster::CreateDatabase() {
  const std::string name = "ferretdb_" + std::to_string(++databases_);
  // A host that begins with a slash is taken as a socket directory, so this connects through the
  // Unix socket, while the returned URI uses TCP.
  if (!RunToEnd({bin_ + "/createdb", "--host=" + dir_, "--port=" + std::to_string(port_),
                 "--username=postgres", name},
                as_user_, kPostgresReady))
    return "";
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void StopSharedPostgres() {
  // Declared outside the locked block, so that a shutdown, which may take seconds, runs after the
  // mutex is released. Other holders keep the cluster alive.
  std::shared_ptr<PostgresCluster> last;
  {
    std::lock_guard lock(SharedCluster().mu);
    last = std::move(SharedCluster().cluster);
  }
}

}  // namespace pm::testing
