/*
 * Runs a FerretDB process on a loopback port for a test, with SQLite files or a database in the
 * shared PostgreSQL cluster behind it. Start picks the backend, prepares a directory and tries up
 * to three ports; Launch spawns the process and polls until a ping succeeds. The port, directory
 * and backend arguments stay in the object after Stop, so StartAgain can bring the server back on
 * the same port with the same data. After a failed Launch, process_ tells the caller whether the
 * port was taken.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "harness.h"
#include "harness_internal.h"

#ifndef PM_DEFAULT_FERRETDB
#error "PM_DEFAULT_FERRETDB must name the FerretDB binary of the source tree"
#endif

namespace pm::testing {
namespace {

// PM_FERRETDB_AS_LIMIT_MIB=1024 gives 1024 << 20 = 1073741824 bytes; text that is not a number
// gives 0.
uint64_t FerretDbAddressSpaceBytes() {
  const std::string text =
      EnvOr("PM_FERRETDB_AS_LIMIT_MIB", std::to_string(kFerretDbAddressSpaceMiB));
  return std::strtoull(text.c_str(), nullptr, 10) << 20;
}

// True when a fresh client can ping the server at `uri`. A fresh client per
// try: a single-threaded client that failed once waits 5 s before it tries
// the same server again.
bool Ping(const std::string& uri, std::string& error) {
  EnsureMongocInit();
  // The options can be appended directly because Uri() ends in a slash. The 2 s limits keep a
  // single try short, so Launch soon looks again at whether the process has ended.
  std::string full = uri + "?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000";
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(full.c_str()));
  if (!client) {
    error = "invalid URI " + full;
    return false;
  }
  pm::db::Bson ping(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t err;
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &err)) {
    error = err.message;
    return false;
  }
  return true;
}

}  // namespace

std::optional<Backend> TestBackend() {
  const std::string name = EnvOr("PM_TEST_BACKEND", "sqlite");
  if (name == "sqlite") return Backend::kSqlite;
  if (name == "postgresql") return Backend::kPostgresql;
  return std::nullopt;
}

std::unique_ptr<FerretDb> FerretDb::Start() {
  const std::optional<Backend> backend = TestBackend();
  if (!backend) {
    ADD_FAILURE() << "PM_TEST_BACKEND=" << std::getenv("PM_TEST_BACKEND")
                  << " names no backend (sqlite or postgresql)";
    return nullptr;
  }
  std::string binary = EnvOr("PM_FERRETDB", PM_DEFAULT_FERRETDB);
  if (::access(binary.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "FerretDB binary " << binary << " is not there (" << ErrnoText(errno)
                  << "); ./scripts/setup builds it, or set PM_FERRETDB";
    return nullptr;
  }
  // From here on each early return destroys db, which also removes the directory if one was made.
  std::unique_ptr<FerretDb> db(new FerretDb());
  if (*backend == Backend::kPostgresql) {
    db->postgres_ = PostgresCluster::Shared();
    if (!db->postgres_) return nullptr;
    const std::string url = db->postgres_->CreateDatabase();
    if (url.empty()) return nullptr;
    db->backend_args_ = {"--handler=postgresql", "--postgresql-url=" + url};
  }
  std::optional<std::string> dir = MakeTempDir("pm-ferretdb-");
  if (!dir) return nullptr;
  db->binary_ = std::move(binary);
  db->dir_ = std::move(*dir);
  // The SQLite files go into the state directory, so this waits until dir_ is set.
  if (*backend == Backend::kSqlite)
    db->backend_args_ = {"--handler=sqlite", "--sqlite-url=file:" + db->dir_ + "/"};
  // The port is free when picked but may be taken before FerretDB binds it:
  // then FerretDB ends at once, and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    db->port_ = PickFreePort();
    if (db->port_ == 0) {
      ADD_FAILURE() << "cannot pick a free loopback port: " << ErrnoText(errno);
      return nullptr;
    }
    if (db->Launch()) return db;
    if (db->process_ == nullptr) return nullptr;  // failure already recorded
    db->process_.reset();
  }
  ADD_FAILURE() << "FerretDB did not start on any of three ports";
  return nullptr;
}

// Starts the process and waits until it answers a ping. Gives false with
// process_ set when the process ended early (a taken port, say): the caller
// decides whether to retry. Records a failure and clears process_ otherwise.
bool FerretDb::Launch() {
  std::vector<std::string> argv = {
      binary_,
      "--listen-addr=127.0.0.1:" + std::to_string(port_),
      "--state-dir=" + dir_,
      "--telemetry=disable",
      "--debug-addr=-",
      "--log-level=error",
  };
  argv.insert(argv.end(), backend_args_.begin(), backend_args_.end());
  process_ = Subprocess::Spawn(std::move(argv), {},
                               {.address_space_bytes = FerretDbAddressSpaceBytes(), .user_when_root = {}});
  if (!process_) return false;
  const auto deadline = Clock::now() + kFerretDbReady;
  std::string last_error = "no connection yet";
  while (Clock::now() < deadline) {
    // A zero wait only looks, so an early end is reported at once and not after the whole waiting
    // time.
    if (auto status = process_->WaitForExit(milliseconds(0))) {
      std::string err = process_->Stderr();
      if (err.find("address already in use") != std::string::npos) return false;
      ADD_FAILURE() << "FerretDB ended with status " << *status
                    << " before it answered; its standard error:\n"
                    << err;
      process_.reset();
      return false;
    }
    // CanConnect comes first so that no client is made while nothing listens; last_error then
    // still says "no connection yet".
    if (CanConnect(port_) && Ping(Uri(), last_error)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  ADD_FAILURE() << "FerretDB did not answer a ping on port " << port_ << " within "
                << kFerretDbReady.count() / 1000 << " s (" << last_error
                << "); its standard error:\n"
                << process_->Stderr();
  process_.reset();
  return false;
}

FerretDb::~FerretDb() {
  // The process must be gone before its directory is removed, or it could write there again. The
  // error_code form keeps remove_all from throwing on a file error inside the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FerretDb::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_) + "/"; }

void FerretDb::Stop() {
  if (process_) {
    process_->Terminate(kFerretDbStopGrace);
    process_.reset();
  }
}

bool FerretDb::StartAgain() {
  Stop();
  // Only the old port will do, as clients hold its URI, so no other is tried. If process_ is still
  // set after a failed Launch, the port was taken and no failure has been recorded yet.
  if (Launch()) return true;
  if (process_) {
    ADD_FAILURE() << "FerretDB could not take its port " << port_
                  << " again; its standard error:\n"
                  << process_->Stderr();
    process_.reset();
  }
  return false;
}

}  // namespace pm::testing
