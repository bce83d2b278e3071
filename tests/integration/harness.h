// The integration-test harness: start FerretDB and pm-server as child
// processes, talk HTTP to the service, and read or write the database
// directly.
//
// Processes. Every child runs in a process group of its own and is killed
// (SIGKILL) by the kernel when the test process dies, however it dies; the
// destructors stop it in the ordinary case. Children are forked from one
// long-lived harness thread, so the parent-death signal is tied to the test
// process and not to the thread that asked for the child.
//
// Errors. Nothing throws. A start that fails records a GoogleTest failure
// (with the child's output) and gives nullptr; database calls record a
// failure and give an empty or -1 result; Http() records a failure for a
// transport error and gives status 0.
//
// A test binary of the service usually derives its tests from ServiceTest:
//
//   class CountTest : public pm::testing::ServiceTest {};
//   TEST_F(CountTest, EmptyDatabase) {
//     auto r = pm::testing::Http("GET", "/dsu/count");
//     EXPECT_EQ(r.status, 200);
//     EXPECT_EQ(db().Count("dataPoints"), 0);
//   }
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/bson.h"

namespace pm::testing {

// The service's fixed HTTP port.
inline constexpr uint16_t kServicePort = 22132;

// The address-space limit (RLIMIT_AS) of every FerretDB the harness starts,
// in MiB; $PM_FERRETDB_AS_LIMIT_MIB replaces it (0: no limit). FerretDB (Go)
// needs about 1 GiB of address space to start at all; the suites failed at
// 2 GiB (a 15 MiB body, the load test) and passed at 4 GiB on both backends,
// and 6 GiB leaves headroom. The limit makes an allocation that only a
// request could cause (FerretDB allocates the first batch of a find up front,
// so a batch size of 2^31 asks for 16 GiB) end FerretDB at once, whatever
// memory the machine has, instead of leaving it to the kernel's OOM killer.
inline constexpr uint64_t kFerretDbAddressSpaceMiB = 6144;

// The store behind FerretDB, from $PM_TEST_BACKEND: "sqlite" (also when unset
// or empty) or "postgresql". Any other value is a failure of every start.
enum class Backend { kSqlite, kPostgresql };
std::optional<Backend> TestBackend();

using EnvList = std::vector<std::pair<std::string, std::string>>;

// How a child is set up between fork and exec.
struct SpawnOptions {
  // RLIMIT_AS (soft and hard) in bytes; 0 keeps the test process's limit.
  uint64_t address_space_bytes = 0;
  // When the test runs as root, the child runs as this user and group (and
  // no supplementary groups); otherwise as the test's own user.
  std::optional<std::pair<uid_t, gid_t>> user_when_root;
  // RLIMIT_NOFILE (soft and hard); 0 keeps the test process's limit.
  uint64_t open_file_limit = 0;
};

// A free loopback port: bind to port 0, read the port, close.
uint16_t PickFreePort();

// One child process with its standard output and standard error captured by
// background threads. Standard input is /dev/null. The environment is the
// parent's with `env_overrides` set on top. The destructor kills the process
// group and reaps the child.
class Subprocess {
 public:
  // Starts `argv[0]` (a path, not searched in PATH). Records a failure and
  // gives nullptr when the program cannot be started. A non-zero
  static std::unique_ptr<Subprocess> Spawn(std::vector<std::string> argv,
                                           EnvList env_overrides = {},
                                           SpawnOptions options = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }

  // Everything the child has written so far (thread-safe copies).
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the output, from byte offset `from` on, contains `needle`.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t from = 0) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t from = 0) const;

  // The exit status (0..255), or minus the signal number that ended the
  // child; nullopt while it is still running after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running() { return !WaitForExit(std::chrono::milliseconds(0)).has_value(); }

  // Sends `sig` to the child's process group.
  void Signal(int sig);
  // SIGTERM, then SIGKILL when the child is still there after `grace`; waits
  // for it. Gives the exit status as WaitForExit does.
  int Terminate(std::chrono::milliseconds grace);
  // SIGKILL to the process group; waits for the child.
  int Kill();

 private:
  struct Stream {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string data;
    bool closed = false;
  };
  Subprocess() = default;
  static void ReadLoop(int fd, Stream* stream);
  static bool WaitFor(const Stream& s, std::string_view needle,
                      std::chrono::milliseconds timeout, std::size_t from);

  pid_t pid_ = -1;
  mutable std::mutex exit_mu_;
  std::optional<int> exit_status_;
  Stream out_, err_;
  std::thread out_reader_, err_reader_;
};

// A throw-away PostgreSQL 15 cluster for the FerretDB servers of one test
// process: initdb into a fresh temporary directory, then postgres listening
// on 127.0.0.1 at a free port only, its unix socket inside that directory,
// trust authentication, fsync off. PostgreSQL refuses to run as root, so a
// test running as root runs initdb and postgres as the user "postgres" (made
// by Debian's package), else "nobody", and gives the directory to that user.
// The binaries come from $PM_POSTGRESQL_BIN, else /usr/lib/postgresql/15/bin.
class PostgresCluster {
 public:
  // The cluster of this process, started on first use (at most 60 s) and
  // stopped when the tests of the binary end. Records a failure and gives
  // nullptr when it cannot be started.
  static std::shared_ptr<PostgresCluster> Shared();
  ~PostgresCluster();  // fast shutdown, then removes the directory
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Creates a new empty database and gives its "postgres://" URL; "" (and a
  // recorded failure) when createdb fails. Two FerretDB processes on one
  // database corrupt each other's metadata, so each FerretDb takes its own.
  std::string CreateDatabase();
  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

 private:
  PostgresCluster() = default;
  static std::unique_ptr<PostgresCluster> Start();

  std::string bin_;
  std::string dir_;
  uint16_t port_ = 0;
  SpawnOptions as_user_;
  std::atomic<int> databases_{0};
  std::unique_ptr<Subprocess> process_;
};

// A FerretDB server on a free loopback port, on the backend TestBackend()
// names: SQLite with its files in a fresh temporary directory, or a database
// of its own in the process's PostgresCluster (its state file still in the
// temporary directory). Its address space is capped (kFerretDbAddressSpaceMiB).
// The binary is $PM_FERRETDB, else the .tools/bin/ferretdb of the source tree.
class FerretDb {
 public:
  // Starts it and waits (at most 30 s) until it answers a ping.
  static std::unique_ptr<FerretDb> Start();
  ~FerretDb();  // stops it and removes the data directory
  FerretDb(const FerretDb&) = delete;
  FerretDb& operator=(const FerretDb&) = delete;

  // "mongodb://127.0.0.1:PORT/"
  std::string Uri() const;
  uint16_t Port() const { return port_; }
  const std::string& DataDir() const { return dir_; }
  // The server's process id, or -1 when stopped.
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  // False when stopped or when the server has ended by itself.
  bool Running() { return process_ != nullptr && process_->Running(); }
  // What the server has written to standard error (since the last start).
  std::string Stderr() const { return process_ ? process_->Stderr() : std::string(); }

  // SIGTERM, SIGKILL after 5 s; the data stays.
  void Stop();
  // Starts it again on the same port over the same data and waits until it
  // answers. Records a failure and gives false when it does not come up.
  bool StartAgain();

 private:
  FerretDb() = default;
  bool Launch();

  std::string binary_;
  std::string dir_;
  std::vector<std::string> backend_args_;
  std::shared_ptr<PostgresCluster> postgres_;  // kept while this server lives
  uint16_t port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

// pm-server as built by this tree (or the program named by $PM_SERVER_BINARY,
// to test another build of it), run with PM_MONGODB_URI = `mongodb_uri`,
// PM_STATE_DIR = a fresh temporary folder and `extra_env` (which may override anything, TZ included) on top of the test
// process's environment. It listens on the fixed port 22132, so only one runs
// at a time: every test process holds the lock file /tmp/pm-port-22132.lock
// (flock) while it has a server, so that test runs of several checkouts on one
// machine wait for each other instead of failing ($PM_PORT_LOCK_FILE names
// another lock file). A test run through tests/integration/isolate has a
// loopback and a lock file of its own, so its port and its lock are its own.
class PmServer {
 public:
  // With `wait_ready`, waits (at most 20 s) until standard error shows
  // "Server running at :22132" and 127.0.0.1:22132 accepts a connection;
  // records a failure (with the output) and gives nullptr when it does not.
  // A non-zero `open_file_limit` is the server's RLIMIT_NOFILE, soft and hard.
  static std::unique_ptr<PmServer> Start(std::string mongodb_uri, EnvList extra_env = {},
                                         bool wait_ready = true, uint64_t open_file_limit = 0);
  // The same for another program standing in for pm-server.
  static std::unique_ptr<PmServer> StartBinary(std::string binary, std::string mongodb_uri,
                                               EnvList extra_env = {}, bool wait_ready = true,
                                               uint64_t open_file_limit = 0);
  ~PmServer();  // kills it
  PmServer(const PmServer&) = delete;
  PmServer& operator=(const PmServer&) = delete;

  pid_t Pid() const { return process_->Pid(); }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  // A position in standard output after which only lines of requests sent
  // later can come. Stdout().size() is not one: an answer can reach the test
  // before its log line has come through the pipe. This asks for a path of
  // its own that no route has and waits (at most 5 s) for that request's log
  // line, which the server writes after every line of a request it answered
  // before; the position is just after that line.
  std::size_t StdoutMark() const;
  // The same for standard error: a list whose lower date cannot be read
  // writes `Time is= <its value>` there, after every line written before it
  // came; the position is just after that line. The request needs no
  // database.
  std::size_t StderrMark() const;
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t from = 0) const {
    return process_->WaitForStdout(needle, timeout, from);
  }
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t from = 0) const {
    return process_->WaitForStderr(needle, timeout, from);
  }
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    return process_->WaitForExit(timeout);
  }
  bool Running() { return process_->Running(); }
  int Kill() { return process_->Kill(); }
  // Sends `sig` to the server (its process group); WaitForExit gives the
  // status it ends with.
  void Signal(int sig) { process_->Signal(sig); }

 private:
  explicit PmServer(std::unique_ptr<Subprocess> p) : process_(std::move(p)) {}
  // Held while this server lives: declared first, so it is released only
  // after the process is gone.
  std::shared_ptr<void> port_lock_;
  std::unique_ptr<Subprocess> process_;
};

// True when 127.0.0.1:`port` accepts a TCP connection.
bool CanConnect(uint16_t port);

struct HttpResponse {
  int status = 0;  // 0: no answer; see `error`
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;  // chunked bodies decoded
  std::string error;  // the transport error when status is 0
  // The first header of that name, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

// One HTTP/1.1 request to 127.0.0.1:`port` on a new connection. Sends Host,
// Content-Length (when `body` is non-empty or the method is POST or PUT) and
// "Connection: close", unless `headers` has a header of that name. Reads the
// whole answer (Content-Length, chunked, or up to the close), for at most 90 s.
HttpResponse Http(std::string_view method, std::string_view target, EnvList headers = {},
                  std::string_view body = {}, uint16_t port = kServicePort);

// Writes `bytes` to 127.0.0.1:`port` and reads until the peer closes (or
// resets) the connection or `timeout` has passed; gives everything read.
// Records a failure and gives "" when it cannot connect.
std::string RawExchange(std::string_view bytes, std::chrono::milliseconds timeout,
                        uint16_t port = kServicePort);

// Whether every thread of pid is in the stopped state before timeout
// passes. kill(SIGSTOP) returns before every thread has stopped: a thread
// that is running goes on until the kernel next takes it off its core, and
// could still answer a request sent after the kill.
bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout);

// The lines of text (a process's output), without their line feeds.
std::vector<std::string> Lines(std::string_view text);

// s with every character that std::regex's ECMAScript grammar treats as
// special escaped, to match it literally inside a pattern.
std::string RegexEscape(std::string_view s);

// A POSIX TZ value "XXX-hh:mm:ss" (local time = UTC + hh:mm:ss) in which
// local midnight falls on the UTC instant `midnight`, for starting a server
// whose nightly purge is due then.
std::string ZoneWithMidnightAt(std::time_t midnight);

// The metrics listener's port when PM_METRICS_ADDR is unset (127.0.0.1).
inline constexpr uint16_t kMetricsPort = 22133;

// The value of the sample whose name and labels are `series` exactly as a
// Prometheus text exposition writes them; -1 when the text has none.
double MetricSample(std::string_view text, std::string_view series);

// The canonical extended JSON of a document, for assertions.
std::string ToJson(const bson_t* doc);

// Direct access to the database "pm" (or another) of a MongoDB server,
// through one client of its own (one thread at a time; make one per thread if
// needed). Inserts skip the driver's own key checks, so that the server
// decides what it takes.
class MongoDirect {
 public:
  explicit MongoDirect(std::string uri, std::string database = "pm");
  ~MongoDirect();
  MongoDirect(const MongoDirect&) = delete;
  MongoDirect& operator=(const MongoDirect&) = delete;

  // Inserts one document given as (relaxed or canonical) extended JSON, with an
  // acknowledged write. Gives false (and records a failure) on any error.
  bool InsertJson(std::string_view collection, std::string_view extended_json);
  // The matching documents in the server's order; `opts_json` takes find
  // options such as {"sort": {"_id": 1}}.
  std::vector<pm::db::Bson> Find(std::string_view collection, std::string_view filter_json = "{}",
                                 std::string_view opts_json = "{}");
  // The number of matching documents, or -1 on error.
  int64_t Count(std::string_view collection, std::string_view filter_json = "{}");
  // Drops the database. Gives false (and records a failure) on error.
  bool DropDatabase();

  static std::string ToJson(const bson_t* doc) { return pm::testing::ToJson(doc); }

 private:
  struct ClientDeleter {
    void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
  };
  std::string uri_;
  std::string database_;
  std::unique_ptr<mongoc_client_t, ClientDeleter> client_;
};

// Base fixture for the service's integration tests. The first test of a test
// binary starts one FerretDb and one PmServer connected to it; both are kept
// for the whole binary and stopped when the tests end. Before every test the
// fixture makes sure both still run (a test that stopped FerretDB or killed
// the server gets them back for the next test) and drops the database "pm".
//
// A test that needs a pm-server of its own (other environment, database down)
// calls StopService() first, since the port is fixed; the next test gets a
// fresh shared server. The shared server runs with the change log off, over
// the log database pm_log_shared, which nothing else writes: with the log
// off no write is taken over a log database that holds a log, as the
// default pm_log does once a test's signed server has written it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static FerretDb& ferretdb();
  static PmServer& server();
  static MongoDirect& db();
  static std::string MongoUri() { return ferretdb().Uri(); }
  static void StopService();
};

}  // namespace pm::testing
