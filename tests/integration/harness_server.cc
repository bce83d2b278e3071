#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "harness.h"
#include "harness_internal.h"

namespace pm::testing {
namespace {

#ifdef PM_SERVER_BINARY
constexpr const char* kServerBinary = PM_SERVER_BINARY;
#else
constexpr const char* kServerBinary = nullptr;
#endif

}  // namespace

std::size_t PmServer::StdoutMark() const {
  static std::atomic<int> marks{0};
  const std::string line_end = " /mark/" + std::to_string(++marks) + "\n";
  EXPECT_EQ(Http("GET", line_end.substr(1, line_end.size() - 2)).status, 404);
  EXPECT_TRUE(WaitForStdout(line_end, std::chrono::seconds(5))) << "no log line for the mark";
  const std::string out = Stdout();
  const size_t at = out.find(line_end);
  return at == std::string::npos ? out.size() : at + line_end.size();
}

std::size_t PmServer::StderrMark() const {
  static std::atomic<int> marks{0};
  // Letters only, so that no reading of a date can take it.
  std::string value = "stderrmark";
  for (int n = ++marks; n > 0; n /= 26) value += static_cast<char>('a' + n % 26);
  const std::string line = "Time is= " + value + "\n";
  EXPECT_EQ(Http("GET", "/dsu/dataPoints?created_on_or_after=" + value).status, 400);
  EXPECT_TRUE(WaitForStderr(line, std::chrono::seconds(5))) << "no line for the mark";
  const std::string err = Stderr();
  const size_t at = err.find(line);
  return at == std::string::npos ? err.size() : at + line.size();
}

std::unique_ptr<PmServer> PmServer::Start(std::string mongodb_uri, EnvList extra_env,
                                          bool wait_ready, uint64_t open_file_limit) {
  const char* from_env = std::getenv("PM_SERVER_BINARY");
  std::string binary = (from_env != nullptr && *from_env != '\0') ? from_env
                       : kServerBinary != nullptr                  ? kServerBinary
                                                                   : "";
  if (binary.empty()) {
    ADD_FAILURE() << "this build has no pm-server target, so there is no server to start";
    return nullptr;
  }
  return StartBinary(std::move(binary), std::move(mongodb_uri), std::move(extra_env), wait_ready,
                     open_file_limit);
}

namespace {

// The machine-wide lock on the service port, shared by all servers of this
// process (a second flock on a new descriptor of the same process would wait
// for ever).
std::shared_ptr<void> AcquirePortLock() {
  static std::mutex mu;
  static std::weak_ptr<void> held;
  std::lock_guard lock(mu);
  if (auto existing = held.lock()) return existing;
  // A test in a network namespace of its own (tests/integration/isolate) has
  // the port to itself and names a lock file of its own.
  const std::string path = EnvOr("PM_PORT_LOCK_FILE", "/tmp/pm-port-22132.lock");
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;  // no lock to be had: go on without it
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The token must point somewhere: a weak_ptr's lock() of a null pointer
  // tests false, and a second server of this process would lock again.
  std::shared_ptr<void> token(new int(fd), [](void* p) {
    ::close(*static_cast<int*>(p));
    delete static_cast<int*>(p);
  });
  held = token;
  return token;
}

}  // namespace

std::unique_ptr<PmServer> PmServer::StartBinary(std::string binary, std::string mongodb_uri,
                                                EnvList extra_env, bool wait_ready,
                                                uint64_t open_file_limit) {
  std::shared_ptr<void> port_lock = AcquirePortLock();
  if (wait_ready && CanConnect(kServicePort)) {
    ADD_FAILURE() << "port " << kServicePort
                  << " is already taken by another process; cannot start " << binary;
    return nullptr;
  }
  EnvList env;
  env.emplace_back("PM_MONGODB_URI", std::move(mongodb_uri));
  // A state folder of its own (the change log's last checkpoint), so that
  // servers of unrelated tests never compare their logs with each other's.
  const bool state_dir_given = std::any_of(extra_env.begin(), extra_env.end(),
                                           [](const auto& kv) { return kv.first == "PM_STATE_DIR"; });
  if (!state_dir_given) {
    if (auto state_dir = MakeTempDir("pm-state-")) env.emplace_back("PM_STATE_DIR", *state_dir);
  }
  // The driver sets up shared-memory counters as its library loads, and a
  // server that is killed leaves their /dev/shm file behind; a later server
  // whose pid comes round again would then warn on standard error, which
  // tests compare (README: the service's files).
  env.emplace_back("MONGOC_DISABLE_SHM", "1");
  for (auto& kv : extra_env) env.push_back(std::move(kv));
  SpawnOptions options;
  options.open_file_limit = open_file_limit;
  auto process = Subprocess::Spawn({binary}, std::move(env), options);
  if (!process) return nullptr;
  std::unique_ptr<PmServer> server(new PmServer(std::move(process)));
  server->port_lock_ = std::move(port_lock);
  if (!wait_ready) return server;

  const auto deadline = Clock::now() + kServerReady;
  while (Clock::now() < deadline) {
    if (auto status = server->WaitForExit(milliseconds(0))) {
      ADD_FAILURE() << binary << " ended with status " << *status
                    << " before it was ready.\nstandard error:\n"
                    << server->Stderr() << "\nstandard output:\n"
                    << server->Stdout();
      return nullptr;
    }
    if (server->Stderr().find(kListeningLine) != std::string::npos && CanConnect(kServicePort))
      return server;
    std::this_thread::sleep_for(kPoll);
  }
  server->Kill();
  ADD_FAILURE() << binary << " was not ready within " << kServerReady.count() / 1000
                << " s (\"" << kListeningLine << "\" and a connection to port " << kServicePort
                << ").\nstandard error:\n"
                << server->Stderr() << "\nstandard output:\n"
                << server->Stdout();
  return nullptr;
}

PmServer::~PmServer() = default;  // the Subprocess kills it

}  // namespace pm::testing
