/*
 * Starts and ends the processes the integration tests run against (PostgreSQL if chosen, FerretDB,
 * pm-server), and speaks to them through a small HTTP client and libmongoc. Children are forked on
 * one lasting thread; a Subprocess then owns the pid and two threads that collect its output, and
 * PostgresCluster, FerretDb and PmServer build on that. ServiceTest::SetUp brings up one FerretDB,
 * one direct client and one server for the whole binary, repairs what a test has stopped, and
 * empties the database. A start that fails records a GoogleTest failure and gives null, so callers
 * only pass the null on. At the end two registered environments stop the server and FerretDB first
 * and PostgreSQL last.
 */
#include "harness.h"

#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <system_error>

// Spawn copies the variables of the test process from here into the environment of each child.
extern char** environ;

namespace pm::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time limits for starts and stops. The ready limits bound a polling loop or a wait for a log
// line; after a stop grace the process is killed.
constexpr milliseconds kFerretDbReady{30'000};
constexpr milliseconds kPostgresReady{60'000};
constexpr milliseconds kPostgresStopGrace{10'000};
constexpr milliseconds kFerretDbStopGrace{5'000};
constexpr milliseconds kServerReady{20'000};
// Covers one whole request, from connecting to the last byte of the answer. It is longer than the
// 60 s the driver may wait to select a server, so that such a wait ends in the service's answer
// and not in a time-out here.
constexpr milliseconds kHttpTimeout{90'000};
// The pause between two looks at a process that is starting up.
constexpr milliseconds kPoll{20};
// Searched for as a part of standard error. StartBinary wants a working connection to the port as
// well before it calls the server ready.
constexpr std::string_view kListeningLine = "Server running at :22132";

#ifdef PM_SERVER_BINARY
constexpr const char* kServerBinary = PM_SERVER_BINARY;
#else
// Without a server in the build, PmServer::Start can only use the PM_SERVER_BINARY environment
// variable.
constexpr const char* kServerBinary = nullptr;
#endif

#ifndef PM_DEFAULT_FERRETDB
#error "PM_DEFAULT_FERRETDB must name the FerretDB binary of the source tree"
#endif

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Every child is forked on this one thread, which lives as long as the test
// process: PR_SET_PDEATHSIG fires when the forking *thread* ends, so forking
// from a short-lived test thread would kill the child early.
class Spawner {
 public:
  // Leaked because the detached thread goes on using the mutex, the condition variable and the
  // queue until the process ends; destroying them at exit would pull them away under it.
  static Spawner& Get() {
    static Spawner* const spawner = new Spawner();  // never destroyed
    return *spawner;
  }

  // Queues f for the forking thread and blocks until it has run, so f may refer to the caller's
  // locals. An exception in f comes out of get(). A call from within a queued task would wait for
  // itself.
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    // Shared, because std::function needs a callable that can be copied and a packaged_task can
    // only be moved.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    // Detached, as Loop has no end and nothing could join it.
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        next = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the lock released, so that other threads can queue work meanwhile. Tasks still
      // run one at a time, in the order they were queued.
      next();
    }
  }

  // Guards tasks_; cv_ tells Loop that the queue has grown.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source is left with -1, so that one object alone closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // On a self-move, Reset would close the very descriptor that is about to be taken over.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor away without closing it. Spawn uses this to hand the pipes to ReadLoop,
  // which closes them itself.
  int Release() { return std::exchange(fd_, -1); }
  // May be called repeatedly: after the first call fd_ is -1 and nothing is closed again.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// O_CLOEXEC is set as the pipe is made, so a child forked at the same moment for another test
// cannot carry an end through its exec. Such a stray write end would keep the reader from seeing
// the end of the stream. On failure both arguments stay as they were.
bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Folds both ways of ending into one number: exit(3) gives 3, and a death by SIGKILL, signal 9,
// gives -9.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Never negative: with the deadline passed it gives 0, which makes a poll or a sleep return at
// once.
milliseconds Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

// poll() takes an int and reads a negative value as no limit. Remaining rules the negative out,
// and the cap of 1,000,000 ms (almost 17 minutes) keeps the value within an int.
int PollMs(Clock::time_point deadline) {
  auto left = Remaining(deadline).count();
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Changes ASCII letters only, whatever the locale, which is what header names need.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The sizes are compared first, which spares the two lowered copies for most names in a header
// search.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Gives a view into the same bytes, so the string behind s must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is dropped at the back only, where one left over from a line ending would
  // stand.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Sockets

// A non-blocking TCP connection to 127.0.0.1 with deadline-bound operations.
class Connection {
 public:
  // Connects; on failure gives false and sets `error`.
  bool Connect(uint16_t port, Clock::time_point deadline, std::string& error) {
    // Assigning closes the descriptor of an earlier Connect. Non-blocking mode is what lets each
    // step below stop at the deadline instead of hanging in the kernel.
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd_.get() < 0) {
      error = "socket: " + ErrnoText(errno);
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    // EINPROGRESS is the normal course for a non-blocking socket: the connection is still being
    // made. Any other error is final.
    if (errno != EINPROGRESS) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(errno);
      return false;
    }
    // The socket turns writable when the attempt is over, whether it succeeded or failed; SO_ERROR
    // below tells which.
    pollfd p{fd_.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, PollMs(deadline));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": timed out";
      return false;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(soerr);
      return false;
    }
    return true;
  }

  // Takes care of partial sends by cutting off what went out. When it gives false, some of the
  // bytes may already have reached the peer.
  bool SendAll(std::string_view bytes, Clock::time_point deadline, std::string& error) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into the error EPIPE; the SIGPIPE sent
      // otherwise would by default end the whole test process.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(POLLOUT, deadline)) {
          error = "send: timed out";
          return false;
        }
        continue;
      }
      error = "send: " + ErrnoText(errno);
      return false;
    }
    return true;
  }

  // Appends what arrives to `out`. Gives the number of bytes read, 0 at the
  // end of the stream, -1 on error or time-out (`error` set).
  ssize_t Receive(std::string& out, Clock::time_point deadline, std::string& error) {
    char buf[16384];
    for (;;) {
      // Reads first and waits only when nothing is there, so bytes that have already arrived are
      // taken even if the deadline has just passed.
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(POLLIN, deadline)) {
          error = "timed out waiting for the answer";
          return -1;
        }
        continue;
      }
      error = "recv: " + ErrnoText(errno);
      return -1;
    }
  }

 private:
  // False on a time-out or a failed poll. An error or a hang-up of the peer counts as ready: the
  // send or recv that follows then reports it. The deadline is a fixed point in time, so
  // interrupted waits do not lengthen it.
  bool WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_.get(), events, 0};
      int r = ::poll(&p, 1, PollMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  Fd fd_;
};

}  // namespace

// Binding port 0 lets the kernel choose a free port. The socket closes on return, so the number is
// only likely to be free later: the starts of PostgreSQL and FerretDB try again with a new one
// when it was taken. Gives 0 on failure.
uint16_t PickFreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

namespace {

// A fresh directory "$TMPDIR/<prefix>XXXXXX" (TMPDIR defaults to /tmp), or
// nullopt with a recorded failure.
std::optional<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                      std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's, so templ is the real path afterwards. The
  // directory gets mode 0700, which is why PostgresCluster::Start has to change its owner when the
  // tests run as root.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << ErrnoText(errno);
    return std::nullopt;
  }
  return templ;
}

// $NAME when it is set and not empty, else `fallback`.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Turns MiB into bytes: 2048 becomes 2048 << 20 = 2147483648. Text that is not a number gives 0,
// and Spawn takes 0 as no limit.
uint64_t FerretDbAddressSpaceBytes() {
  const std::string text =
      EnvOr("PM_FERRETDB_AS_LIMIT_MIB", std::to_string(kFerretDbAddressSpaceMiB));
  return std::strtoull(text.c_str(), nullptr, 10) << 20;
}

// ---------------------------------------------------------------------------
// libmongoc

void EnsureMongocInit() {
  // libmongoc must be initialised before its first use and only once. Both Ping and MongoDirect
  // come through here, in whichever order the tests reach them.
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // FerretDB has no endSessions; the driver warns about it whenever a
    // client closes and carries on. Everything else is logged as usual.
    mongoc_log_set_handler(
        [](mongoc_log_level_t level, const char* domain, const char* message, void* data) {
          // Only messages with this word in them are dropped; the rest go to the driver's own
          // handler.
          if (std::strstr(message, "endSessions") != nullptr) return;
          mongoc_log_default_handler(level, domain, message, data);
        },
        nullptr);
  });
}

// Deleters for the driver's handles. A collection, database or cursor has to be destroyed before
// the client it came from; in MongoDirect they are locals and the client is a member, which gives
// that order.
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};

// `what` only names the caller in the recorded failure. The length goes along with the text, so
// json need not end in a zero byte.
std::optional<pm::db::Bson> ParseJson(std::string_view json, std::string_view what) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) {
    ADD_FAILURE() << "not valid extended JSON (" << what << "): " << error.message << "\n  "
                  << json;
    return std::nullopt;
  }
  return pm::db::Bson(doc);
}

// True when a fresh client can ping the server at `uri`. A fresh client per
// try: a single-threaded client that failed once waits 5 s before it tries
// the same server again.
bool Ping(const std::string& uri, std::string& error) {
  EnsureMongocInit();
  // The uri must end in "/" and carry no options yet, as FerretDb::Uri gives it. The two limits of
  // 2 s keep one try from using up the caller's 30 s.
  std::string full = uri + "?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000";
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(full.c_str()));
  if (!client) {
    error = "invalid URI " + full;
    return false;
  }
  pm::db::Bson ping(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t err;
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr, &err)) {
    // Passed back and not recorded as a failure: while FerretDB starts, a failed ping is expected
    // and Launch tries again.
    error = err.message;
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Subprocess

std::unique_ptr<Subprocess> Subprocess::Spawn(std::vector<std::string> argv,
                                              EnvList env_overrides, SpawnOptions options) {
  if (argv.empty()) {
    ADD_FAILURE() << "Subprocess::Spawn: empty argv";
    return nullptr;
  }

  // Everything the child needs is prepared here: between fork and exec it
  // may only make async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // A variable that is overridden is left out here. With both entries present, it would be up to
    // the child which value it reads.
    bool overridden = std::any_of(env_overrides.begin(), env_overrides.end(),
                                  [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env_overrides) env_strings.push_back(name + "=" + value);
  // These pointers lead into env_strings and argv, so neither may change between here and the
  // exec. execve finds the end of each list by its null pointer.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  // One pipe each for standard output and standard error, and a third on which the child reports a
  // failure before or at its exec.
  Fd out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (!MakePipe(out_r, out_w) || !MakePipe(err_r, err_w) || !MakePipe(exec_r, exec_w)) {
    ADD_FAILURE() << "pipe2: " << ErrnoText(errno);
    return nullptr;
  }
  // The child's standard input: a read there gives the end of the file at once instead of taking
  // from the terminal of the test run.
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) {
    ADD_FAILURE() << "open /dev/null: " << ErrnoText(errno);
    return nullptr;
  }

  const pid_t parent = ::getpid();
  // Only root may take on another user. In an ordinary run the option has no effect and the child
  // keeps the user of the tests.
  const bool change_user = options.user_when_root.has_value() && ::geteuid() == 0;
  const uid_t child_uid = change_user ? options.user_when_root->first : 0;
  const gid_t child_gid = change_user ? options.user_when_root->second : 0;
  const rlim_t address_space = options.address_space_bytes;
  const rlim_t open_file_limit = options.open_file_limit;
  // Plain integers are taken out of the Fd objects here, so the child touches no more than values
  // and system calls.
  const int in_fd = devnull.get(), out_fd = out_w.get(), err_fd = err_w.get(),
            exec_fd = exec_w.get();
  // Run blocks until the fork has returned, so capturing by reference is sound. The child never
  // returns from this lambda: it ends in execve or in _exit.
  pid_t pid = Spawner::Get().Run([&]() -> pid_t {
    pid_t child = ::fork();
    if (child != 0) return child;
    // Child. A change of user clears the parent-death signal, so the user
    // changes first.
    ::setpgid(0, 0);
    // Soft and hard limit are equal, so that the child without privileges cannot raise it again.
    // For this limit and the one on open files, 0 keeps what is inherited.
    const rlimit as_limit{address_space, address_space};
    // Groups go first, then the group id, then the user id: after setuid the process would no
    // longer have the right to change the other two.
    if ((address_space != 0 && ::setrlimit(RLIMIT_AS, &as_limit) != 0) ||
        (change_user && (::setgroups(0, nullptr) != 0 || ::setgid(child_gid) != 0 ||
                         ::setuid(child_uid) != 0))) {
      // errno is saved before the next call can overwrite it, and goes to the parent through the
      // exec pipe. _exit leaves out the exit handlers and the flushing of buffers that were copied
      // from the test process.
      int e = errno;
      (void)!::write(exec_fd, &e, sizeof e);
      ::_exit(127);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG acts only on a death after the call. A parent that died between the fork
    // and the prctl is noticed by the changed parent pid instead.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Blocked and ignored signals survive an exec. The program is to start with none blocked and
    // with the default for SIGPIPE, whatever the test process has set.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const rlimit files{open_file_limit, open_file_limit};
    if (open_file_limit > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      int e = errno;
      (void)!::write(exec_fd, &e, sizeof e);
      ::_exit(127);
    }
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open in the program
    // while the original pipe ends close.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      int e = errno;
      (void)!::write(exec_fd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve failed, as it does not return otherwise.
    int e = errno;
    (void)!::write(exec_fd, &e, sizeof e);
    ::_exit(127);
  });
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << ErrnoText(errno);
    return nullptr;
  }
  ::setpgid(pid, pid);  // also from this side, so that no signal misses the group
  // The parent's write ends have to go. With exec_w still open the read below would never end, and
  // with the other two open the readers would never see the end of the child's output.
  out_w.Reset();
  err_w.Reset();
  exec_w.Reset();

  // The exec pipe closes on a successful exec; otherwise it carries errno.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  // A whole int means the child got no further than its setup or a failed exec. It is reaped here,
  // since no Subprocess exists yet that would do it. A read of 0 bytes means that the exec closed
  // the pipe.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << ErrnoText(exec_errno);
    return nullptr;
  }

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  // The readers start only once the exec has succeeded, so the early returns above have no threads
  // to join. They point at streams inside *p, which stay in place when the unique_ptr moves and go
  // only after the destructor has joined.
  p->out_reader_ = std::thread(&Subprocess::ReadLoop, out_r.Release(), &p->out_);
  p->err_reader_ = std::thread(&Subprocess::ReadLoop, err_r.Release(), &p->err_);
  return p;
}

// Killing comes first: a reader ends when the last write end of its pipe closes, so a join on a
// live child would wait for as long as it runs. If the child was reaped before, Kill just gives
// the stored status.
Subprocess::~Subprocess() {
  Kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Runs on a thread of its own for as long as the pipe is open. It reads whether or not anyone asks
// for the output, so the child never blocks on a full pipe.
void Subprocess::ReadLoop(int fd, Stream* stream) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(stream->mu);
      stream->data.append(buf, static_cast<size_t>(n));
    }
    stream->cv.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard lock(stream->mu);
    // Set under the lock and then announced, so that WaitFor gives up at once on a text that can
    // no longer come, and WaitForExit knows that the output is complete.
    stream->closed = true;
  }
  stream->cv.notify_all();
}

// A copy taken under the lock, as the reader thread may append at any time.
std::string Subprocess::Stdout() const {
  std::lock_guard lock(out_.mu);
  return out_.data;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(err_.mu);
  return err_.data;
}

// Ends when the text is there, the stream has closed or the time is up. Each try searches again
// from `from`, so a text split over two reads is still found; `from` itself lets a caller pass
// over the output of earlier steps.
bool Subprocess::WaitFor(const Stream& s, std::string_view needle, milliseconds timeout,
                         std::size_t from) {
  auto found = [&] {
    return from <= s.data.size() && s.data.find(needle, from) != std::string::npos;
  };
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return found() || s.closed; });
  return found();
}

// Puts a recognisable line into the server's log by a request for a path with no route, waits for
// it, and gives the offset just past it. Stdout() from there on holds what came after.
std::size_t PmServer::StdoutMark() const {
  static std::atomic<int> marks{0};
  // For mark 7 the log line ends in " /mark/7" and a newline, and the substr below cuts that to
  // the target "/mark/7". The blank and the newline keep mark 1 from being found in the line of
  // mark 12.
  const std::string line_end = " /mark/" + std::to_string(++marks) + "\n";
  EXPECT_EQ(Http("GET", line_end.substr(1, line_end.size() - 2)).status, 404);
  EXPECT_TRUE(WaitForStdout(line_end, std::chrono::seconds(5))) << "no log line for the mark";
  const std::string out = Stdout();
  const size_t at = out.find(line_end);
  return at == std::string::npos ? out.size() : at + line_end.size();
}

// The same for standard error: a date that cannot be read is answered with 400 and written there,
// which serves as the mark.
std::size_t PmServer::StderrMark() const {
  static std::atomic<int> marks{0};
  // Letters only, so that no reading of a date can take it.
  std::string value = "stderrmark";
  // Writes the number in base 26, lowest digit first: mark 1 gives "b", and mark 28 gives "c" and
  // then "b". The last letter is never "a", so no two marks are alike.
  for (int n = ++marks; n > 0; n /= 26) value += static_cast<char>('a' + n % 26);
  const std::string line = "Time is= " + value + "\n";
  EXPECT_EQ(Http("GET", "/dsu/dataPoints?created_on_or_after=" + value).status, 400);
  EXPECT_TRUE(WaitForStderr(line, std::chrono::seconds(5))) << "no line for the mark";
  const std::string err = Stderr();
  const size_t at = err.find(line);
  return at == std::string::npos ? err.size() : at + line.size();
}

bool Subprocess::WaitForStdout(std::string_view needle, milliseconds timeout,
                               std::size_t from) const {
  return WaitFor(out_, needle, timeout, from);
}

bool Subprocess::WaitForStderr(std::string_view needle, milliseconds timeout,
                               std::size_t from) const {
  return WaitFor(err_, needle, timeout, from);
}

// Looks again every 5 ms until the deadline; a timeout of 0 looks just once. The status is kept,
// so later calls give the same answer though the process can be reaped only once.
std::optional<int> Subprocess::WaitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // Only this section reaps, so a pid seen here unreaped is still ours.
      std::lock_guard lock(exit_mu_);
      if (exit_status_) return exit_status_;
      int status = 0;
      // WNOHANG, because a blocking wait would hold exit_mu_ until the child ends, and Signal,
      // which takes the same lock, could then never make it end.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = DecodeWaitStatus(status);
        // Let the readers take in the last output, so that Stdout() and
        // Stderr() are complete once the exit is seen (a grandchild that keeps
        // a pipe open only delays this by the limit).
        for (Stream* s : {&out_, &err_}) {
          std::unique_lock slock(s->mu);
          s->cv.wait_for(slock, milliseconds(2000), [s] { return s->closed; });
        }
        return exit_status_;
      }
      if (r < 0 && errno != EINTR) {
        // Not our child any more (reaped elsewhere): nothing left to wait for.
        exit_status_ = -1;
        return exit_status_;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min(milliseconds(5), Remaining(deadline)));
  }
}

// Shares its lock with the reaping in WaitForExit. The child therefore cannot be reaped, and its
// pid given to another process, between the check and the kill.
void Subprocess::Signal(int sig) {
  std::lock_guard lock(exit_mu_);
  if (exit_status_) return;  // reaped: the pid may belong to someone else now
  // Once: pm-server takes a second SIGTERM as "stop at once". The pid alone
  // only when the child has not yet made its own group.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

int Subprocess::Kill() {
  Signal(SIGKILL);
  // SIGKILL cannot be caught, so the day stands for waiting as long as it takes, and the optional
  // is read without a check.
  return *WaitForExit(std::chrono::hours(24));
}

// Gives the exit status if the process ends within the grace, and otherwise kills it, which gives
// -9 unless it ended by itself just before.
int Subprocess::Terminate(milliseconds grace) {
  Signal(SIGTERM);
  if (auto status = WaitForExit(grace)) return *status;
  return Kill();
}

// ---------------------------------------------------------------------------
// PostgresCluster

namespace {

// The user and group PostgreSQL runs as when the tests run as root.
std::optional<std::pair<uid_t, gid_t>> PostgresUser() {
  // Tried in this order: PostgreSQL refuses to run as root, and nobody will do where there is no
  // user postgres.
  for (const char* name : {"postgres", "nobody"}) {
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r puts the strings of the entry here. Only the two numbers leave this function, so
    // the buffer may go with it.
    std::vector<char> buf(16384);
    if (::getpwnam_r(name, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      return std::pair{found->pw_uid, found->pw_gid};
  }
  return std::nullopt;
}

// Runs a short-lived program to its end (at most `timeout`). Gives true on
// status 0; records a failure with its output otherwise.
bool RunToEnd(std::vector<std::string> argv, const SpawnOptions& options,
              milliseconds timeout) {
  // Copied for the failure message, as argv is moved into Spawn on the next line.
  const std::string what = argv[0];
  auto process = Subprocess::Spawn(std::move(argv), {}, options);
  if (!process) return false;
  const std::optional<int> status = process->WaitForExit(timeout);
  // An empty optional does not equal 0, so a time-out fails here too. The process is then killed
  // as `process` goes out of scope.
  if (status == 0) return true;
  ADD_FAILURE() << what << " "
                << (status ? "ended with status " + std::to_string(*status) : "did not end")
                << "; standard error:\n"
                << process->Stderr() << "\nstandard output:\n"
                << process->Stdout();
  return false;
}

// The one cluster of the test binary. `mu` guards both other fields; a non-empty `broken` makes
// later tests fail at once instead of each trying another slow start.
struct SharedPostgres {
  std::mutex mu;
  std::shared_ptr<PostgresCluster> cluster;
  std::string broken;  // why it could not be started, once it could not
};

SharedPostgres& SharedCluster() {
  static SharedPostgres* const shared = new SharedPostgres();  // outlives the reaper
  return *shared;
}

// Stops the cluster after the last test of the binary. Registered before the
// reaper of the shared service, so it runs after it (GoogleTest tears the
// environments down in reverse order), when no FerretDB uses the cluster.
class PostgresReaper : public ::testing::Environment {
 public:
  void TearDown() override {
    // Declared outside the block, so the cluster is stopped after the lock is released. A FerretDb
    // that still holds its share would keep the cluster running until it is gone.
    std::shared_ptr<PostgresCluster> last;
    {
      std::lock_guard lock(SharedCluster().mu);
      last = std::move(SharedCluster().cluster);
    }
  }
};

// The registration happens while this variable is initialised, before main. Within one source file
// that follows the order of definition, so this must stay above kReaper for the tear-down order to
// hold.
[[maybe_unused]] ::testing::Environment* const kPostgresReaper =
    ::testing::AddGlobalTestEnvironment(new PostgresReaper());

}  // namespace

std::shared_ptr<PostgresCluster> PostgresCluster::Shared() {
  SharedPostgres& shared = SharedCluster();
  std::lock_guard lock(shared.mu);
  if (shared.cluster) return shared.cluster;
  if (!shared.broken.empty()) {
    ADD_FAILURE() << "the PostgreSQL cluster could not be started earlier: " << shared.broken;
    return nullptr;
  }
  // The lock is held during the whole start, so a second thread waits and then gets the same
  // cluster.
  shared.cluster = Start();
  if (!shared.cluster) shared.broken = "see the first failure of this test binary";
  return shared.cluster;
}

std::unique_ptr<PostgresCluster> PostgresCluster::Start() {
  std::unique_ptr<PostgresCluster> pg(new PostgresCluster());
  pg->bin_ = EnvOr("PM_POSTGRESQL_BIN", "/usr/lib/postgresql/15/bin");
  // All three programs are checked before anything is created, so an incomplete installation gives
  // one clear message.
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
  // As root, all three programs run as another user. That user has to own the directory, which was
  // made for root alone.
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
  // "trust" asks for no password, and the URL from CreateDatabase carries none. Nothing is synced
  // to disk, since the destructor deletes the directory.
  if (!RunToEnd({pg->bin_ + "/initdb", "--pgdata=" + data, "--username=postgres",
                 "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"},
                pg->as_user_, kPostgresReady))
    return nullptr;

  // As with FerretDB, a picked port may be taken before postgres binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    pg->port_ = PickFreePort();
    // The three settings that are off give up durability for speed, which suits data that lasts no
    // longer than the tests. The socket lies in the cluster's own directory, where createdb looks
    // for it.
    pg->process_ = Subprocess::Spawn(
        {pg->bin_ + "/postgres", "-D", data, "-p", std::to_string(pg->port_), "-c",
         "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + pg->dir_, "-c",
         "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
        {}, pg->as_user_);
    if (!pg->process_) return nullptr;
    // Waits for the line, or for the end of its standard error (it ended).
    if (pg->process_->WaitForStderr("ready to accept connections", kPostgresReady)) return pg;
    // Allows 20 ms * 50 = 1 s for the exit to show after standard error has closed. Only an exit
    // because of a taken port leads to another try; anything else is reported.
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

// Also cleans up after a Start that failed half-way, when the process or the directory may be
// missing. The process ends before the directory goes, so that it does not write into it
// meanwhile.
PostgresCluster::~PostgresCluster() {
  if (process_) {
    process_->Signal(SIGINT);  // fast shutdown: ends the sessions of FerretDB too
    if (!process_->WaitForExit(kPostgresStopGrace)) process_->Kill();
    process_.reset();
  }
  if (!dir_.empty()) {
    // With an error code remove_all reports through ec instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Counts up a number in the name, so every FerretDb on the shared cluster gets an empty database
// of its own. Gives "" on failure, which RunToEnd has recorded.
std::string PostgresCluster::CreateDatabase() {
  const std::string name = "ferretdb_" + std::to_string(++databases_);
  // A host that begins with "/" is taken as a directory, so createdb connects through the socket
  // there and not over TCP.
  if (!RunToEnd({bin_ + "/createdb", "--host=" + dir_, "--port=" + std::to_string(port_),
                 "--username=postgres", name},
                as_user_, kPostgresReady))
    return "";
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

// ---------------------------------------------------------------------------
// FerretDb

std::optional<Backend> TestBackend() {
  // Unset or empty means sqlite. An unknown name gives nullopt, so that a misspelt one fails the
  // tests instead of running them on the wrong backend.
  const std::string name = EnvOr("PM_TEST_BACKEND", "sqlite");
  if (name == "sqlite") return Backend::kSqlite;
  if (name == "postgresql") return Backend::kPostgresql;
  return std::nullopt;
}

std::unique_ptr<FerretDb> FerretDb::Start() {
  const std::optional<Backend> backend = TestBackend();
  if (!backend) {
    // getenv cannot give null here: a missing backend means that the variable was set to some
    // text.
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
  std::unique_ptr<FerretDb> db(new FerretDb());
  if (*backend == Backend::kPostgresql) {
    // The share held in postgres_ keeps the cluster running at least as long as this FerretDb.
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
    // Launch has three outcomes: ready, false with process_ set for a taken port, and false
    // without it for a failure that is already recorded. Only the second is worth another port.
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
  // Built from members alone, so StartAgain runs the same command on the same port, directory and
  // backend, and finds the data again.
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
    // A timeout of 0 only looks. Without it, a process that died at once would cost the full 30 s.
    if (auto status = process_->WaitForExit(milliseconds(0))) {
      std::string err = process_->Stderr();
      // Leaves process_ set, which tells the caller that the port was taken.
      if (err.find("address already in use") != std::string::npos) return false;
      ADD_FAILURE() << "FerretDB ended with status " << *status
                    << " before it answered; its standard error:\n"
                    << err;
      process_.reset();
      return false;
    }
    // The plain connection is tried first because it is cheap and fails at once on a closed port;
    // a ping needs a new driver client and may take 2 s to fail.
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
  // FerretDB has to end before its files are removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Ends in "/" so that options can be added with "?", as Ping does.
std::string FerretDb::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_) + "/"; }

// Keeps port_, dir_ and backend_args_, which StartAgain needs. Does nothing when no process is
// running.
void FerretDb::Stop() {
  if (process_) {
    process_->Terminate(kFerretDbStopGrace);
    process_.reset();
  }
}

// Tries no other port, as clients already hold the URI with this one. A taken port, seen by
// process_ still being set, is therefore a failure here.
bool FerretDb::StartAgain() {
  Stop();
  if (Launch()) return true;
  if (process_) {
    ADD_FAILURE() << "FerretDB could not take its port " << port_
                  << " again; its standard error:\n"
                  << process_->Stderr();
    process_.reset();
  }
  return false;
}

// ---------------------------------------------------------------------------
// PmServer

std::unique_ptr<PmServer> PmServer::Start(std::string mongodb_uri, EnvList extra_env,
                                          bool wait_ready, uint64_t open_file_limit) {
  // The environment variable wins over the binary of the build, so the same tests can run against
  // another one. Set but empty counts as unset.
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
  // The lock lives as long as some server holds the token. The weak_ptr finds it for a second
  // server, but does not itself keep the lock once the last server is gone; the next call then
  // locks afresh.
  static std::mutex mu;
  static std::weak_ptr<void> held;
  std::lock_guard lock(mu);
  if (auto existing = held.lock()) return existing;
  // A test in a network namespace of its own (tests/integration/isolate) has
  // the port to itself and names a lock file of its own.
  const std::string path = EnvOr("PM_PORT_LOCK_FILE", "/tmp/pm-port-22132.lock");
  // Close-on-exec matters here: a lock of flock belongs to the open file and would last as long as
  // a child kept a copy of the descriptor. The mode lets test runs of other users open the same
  // file, as far as the umask allows.
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;  // no lock to be had: go on without it
  // Waits without a limit for another test process to give up the port; only an interrupted call
  // is repeated.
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
  // The lock comes before the look at the port, so a server of another test run has gone by then.
  // What still answers is a stranger or a server of this same process, which a test must stop
  // first.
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
  // The token moves into the server, so the port stays locked for as long as the server object
  // lives.
  server->port_lock_ = std::move(port_lock);
  // Nothing is known of the server yet at this point: it may still be starting or may already have
  // ended.
  if (!wait_ready) return server;

  const auto deadline = Clock::now() + kServerReady;
  while (Clock::now() < deadline) {
    // A server that has ended will not become ready, so its output is reported at once and the
    // time limit is not waited for.
    if (auto status = server->WaitForExit(milliseconds(0))) {
      ADD_FAILURE() << binary << " ended with status " << *status
                    << " before it was ready.\nstandard error:\n"
                    << server->Stderr() << "\nstandard output:\n"
                    << server->Stdout();
      return nullptr;
    }
    // The line shows that this very process has got as far as listening, and the connection that
    // the port really takes clients.
    if (server->Stderr().find(kListeningLine) != std::string::npos && CanConnect(kServicePort))
      return server;
    std::this_thread::sleep_for(kPoll);
  }
  // Killed before its output is read: Kill waits for the readers, so the message below holds all
  // that the server wrote.
  server->Kill();
  ADD_FAILURE() << binary << " was not ready within " << kServerReady.count() / 1000
                << " s (\"" << kListeningLine << "\" and a connection to port " << kServicePort
                << ").\nstandard error:\n"
                << server->Stderr() << "\nstandard output:\n"
                << server->Stdout();
  return nullptr;
}

PmServer::~PmServer() = default;  // the Subprocess kills it

// ---------------------------------------------------------------------------
// HTTP

bool CanConnect(uint16_t port) {
  // Opens a connection and drops it without sending a byte. The error is not passed on, because
  // callers ask repeatedly and a refusal is an ordinary answer.
  Connection c;
  std::string error;
  return c.Connect(port, Clock::now() + milliseconds(1000), error);
}

// Gives the first field of that name, in any case of letters. A field with an empty value is told
// apart from a missing one.
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Reads an HTTP/1.1 response from a connection, buffering what arrives.
class ResponseReader {
 public:
  // Keeps a reference to the connection, which has to outlive the reader. One deadline serves all
  // reads of an answer.
  ResponseReader(Connection& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}

  // One line without its CRLF (a bare LF is taken too).
  bool Line(std::string& line) {
    for (;;) {
      // Searches from the first unread byte and again after each Fill, so it does not matter how
      // the bytes were split on the way.
      size_t eol = buf_.find('\n', pos_);
      if (eol != std::string::npos) {
        line.assign(buf_, pos_, eol - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = eol + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Appends to `out`, which lets ReadChunked gather a body from many chunks. The subtraction
  // cannot go below zero, as pos_ never passes the end of buf_.
  bool Exactly(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  bool ToEnd(std::string& out) {
    for (;;) {
      std::string err;
      ssize_t n = c_.Receive(buf_, deadline_, err);
      // Here the end of the stream is the regular end of the body; Fill treats the same event as
      // an answer cut short.
      if (n == 0) break;
      if (n < 0) {
        error = err;
        return false;
      }
    }
    out.append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    return true;
  }

  // Has a meaning only after one of the methods above has given false.
  std::string error;

 private:
  bool Fill() {
    std::string err;
    ssize_t n = c_.Receive(buf_, deadline_, err);
    if (n > 0) return true;
    error = n == 0 ? "connection closed before the answer was complete" : err;
    return false;
  }

  Connection& c_;
  Clock::time_point deadline_;
  // Holds all that was received; the bytes before pos_ are used up, the rest waits for the next
  // call.
  std::string buf_;
  size_t pos_ = 0;
};

bool ParseHead(ResponseReader& r, HttpResponse& resp, std::string& error) {
  std::string line;
  if (!r.Line(line)) {
    error = r.error;
    return false;
  }
  // "HTTP/1.1 200 OK"
  if (!line.starts_with("HTTP/") || line.find(' ') == std::string::npos) {
    error = "not an HTTP status line: " + line;
    return false;
  }
  std::string_view rest = std::string_view(line).substr(line.find(' ') + 1);
  int status = 0;
  size_t digits = 0;
  // Reads exactly three digits: from "200 OK" the value goes 2, 20, 200, while "20 OK" stops after
  // two and is refused.
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    status = status * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits != 3) {
    error = "bad status code in: " + line;
    return false;
  }
  resp.status = status;
  // Http parses into the same object again after an interim answer, whose fields must not stay
  // among those of the final one.
  resp.headers.clear();
  for (;;) {
    if (!r.Line(line)) {
      error = r.error;
      return false;
    }
    // The empty line ends the head. The body that follows is left in the reader for the caller.
    if (line.empty()) return true;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      error = "bad header line: " + line;
      return false;
    }
    resp.headers.emplace_back(line.substr(0, colon),
                              std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

// Joins the chunks into body. Returns true only after the final empty line, so a cut-off answer is
// not taken for a complete one.
bool ReadChunked(ResponseReader& r, std::string& body, std::string& error) {
  std::string line;
  for (;;) {
    if (!r.Line(line)) {
      error = r.error;
      return false;
    }
    // Cuts off a chunk extension after ";". Without one, find gives npos and the whole line stays.
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    size_t size = 0;
    if (size_text.empty()) {
      error = "empty chunk size line";
      return false;
    }
    for (char c : size_text) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) {
        error = "bad chunk size: " + line;
        return false;
      }
      // Hexadecimal, highest digit first: "1a" gives 1, then 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<size_t>(v);
    }
    if (size == 0) break;
    // The data of a chunk is followed by a line ending of its own, which the call of Line takes
    // away so that the next size line can be read.
    if (!r.Exactly(size, body) || !r.Line(line)) {
      error = r.error;
      return false;
    }
  }
  // Trailers, up to the empty line.
  do {
    if (!r.Line(line)) {
      error = r.error;
      return false;
    }
  } while (!line.empty());
  return true;
}

}  // namespace

// Makes one request on a connection of its own. Fields that the caller gives replace the defaults
// for Host, Content-Length and Connection, so that tests can send odd ones. On failure the status
// is 0, `error` tells why, and a failure is recorded.
HttpResponse Http(std::string_view method, std::string_view target, EnvList headers,
                  std::string_view body, uint16_t port) {
  HttpResponse resp;
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
  };
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!has("Host")) request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [k, v] : headers) request.append(k).append(": ").append(v).append("\r\n");
  // POST and PUT state their length even for an empty body, as "Content-Length: 0"; other methods
  // leave the field out when there is no body.
  if (!has("Content-Length") && (!body.empty() || method == "POST" || method == "PUT"))
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (!has("Connection")) request.append("Connection: close\r\n");
  request.append("\r\n").append(body);

  auto fail = [&](std::string error) {
    resp.status = 0;
    resp.error = std::move(error);
    ADD_FAILURE() << "HTTP " << method << " " << target << " on port " << port << ": "
                  << resp.error;
    return resp;
  };

  // One deadline for connecting, sending and reading together, so an answer that trickles in
  // cannot stretch the call.
  const auto deadline = Clock::now() + kHttpTimeout;
  Connection c;
  std::string error;
  if (!c.Connect(port, deadline, error)) return fail(error);
  if (!c.SendAll(request, deadline, error)) return fail(error);

  ResponseReader reader(c, deadline);
  // Interim answers such as 100 are skipped until the final one comes. 101 is kept as the answer,
  // as no further HTTP answer follows it.
  do {
    if (!ParseHead(reader, resp, error)) return fail(error);
  } while (resp.status >= 100 && resp.status < 200 && resp.status != 101);

  // These answers have no body, even if they state a length, as an answer to HEAD may. Waiting for
  // one would end in a failure.
  if (method == "HEAD" || resp.status == 204 || resp.status == 304 ||
      (resp.status >= 100 && resp.status < 200))
    return resp;
  // Looked at before Content-Length, since the chunked coding decides where the body ends when
  // both are present.
  auto te = resp.Header("Transfer-Encoding");
  if (te && Lower(*te).find("chunked") != std::string::npos) {
    if (!ReadChunked(reader, resp.body, error)) return fail(error);
    return resp;
  }
  if (auto cl = resp.Header("Content-Length")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
    // `end` has to stand at the closing zero, so "12x" is refused. An empty value would pass that
    // test and is checked by itself.
    if (cl->empty() || *end != '\0') return fail("bad Content-Length: " + *cl);
    if (!reader.Exactly(static_cast<size_t>(n), resp.body)) return fail(reader.error);
    return resp;
  }
  // With neither field the body runs until the server closes, which the default "Connection:
  // close" asks for.
  if (!reader.ToEnd(resp.body)) return fail(reader.error);
  return resp;
}

// Sends the bytes as they are and parses nothing, for requests that Http would not build. Gives
// what had arrived when the peer closed, an error came or the time ran out; if the peer keeps the
// connection open, the call lasts the full timeout.
std::string RawExchange(std::string_view bytes, milliseconds timeout, uint16_t port) {
  const auto deadline = Clock::now() + timeout;
  Connection c;
  std::string error;
  if (!c.Connect(port, deadline, error)) {
    ADD_FAILURE() << "RawExchange: " << error;
    return "";
  }
  // A peer that closes early may refuse part of the bytes; what it answered
  // is still read.
  (void)c.SendAll(bytes, deadline, error);
  std::string got;
  while (c.Receive(got, deadline, error) > 0) {
  }
  return got;
}

// ---------------------------------------------------------------------------
// Documents and MongoDirect

std::vector<std::string> Lines(std::string_view text) {
  // A newline at the end opens no further line: "a\n\nb\n" gives "a", "" and "b". Text after the
  // last newline counts as a line too.
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Holds one directory per thread, while the state in the process's own stat file speaks for the
  // main thread only.
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < until) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which stands in parentheses.
      const size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
        all_stopped = false;
        break;
      }
    }
    // ec is set when the directory cannot be opened, for instance because the process is gone; the
    // loop then has looked at no thread, and that must not pass for all stopped.
    if (!ec && all_stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Puts a backslash before each character that has a meaning in a regular expression: "a.b"
    // becomes "a\.b".
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Gives a TZ value for a zone in which the given moment is midnight. At 22:00 UTC into_day is
// 79200, so east is 7200 and the result is "XXX-02:00:00".
std::string ZoneWithMidnightAt(std::time_t midnight) {
  const long into_day = static_cast<long>(midnight % 86400);
  // The second remainder turns a full day into 0 when the moment is midnight in UTC already.
  const long east = (86400 - into_day) % 86400;
  char tz[32];
  // POSIX counts offsets in TZ as positive to the west, so a zone east of Greenwich takes the
  // minus sign.
  std::snprintf(tz, sizeof tz, "XXX-%02ld:%02ld:%02ld", east / 3600, east / 60 % 60, east % 60);
  return tz;
}

double MetricSample(std::string_view text, std::string_view series) {
  for (const std::string& line : Lines(text)) {
    // The blank after the name has to match as well, so "jobs" does not pick up the line
    // "jobs_total 3". Labels, if there are any, must be part of `series`.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  // Stands for a series that is not there; a sample that is really -1 would look the same.
  return -1;
}

// The canonical form names the type of each number, so an int32 3 and a double 3.0 give different
// text and a comparison notices a changed type.
std::string ToJson(const bson_t* doc) {
  if (doc == nullptr) return "null";
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc, &len);
  if (text == nullptr) return "<not representable as JSON>";
  std::string out(text, len);
  bson_free(text);
  return out;
}

MongoDirect::MongoDirect(std::string uri, std::string database)
    : uri_(std::move(uri)), database_(std::move(database)) {
  EnsureMongocInit();
  client_.reset(mongoc_client_new(uri_.c_str()));
  // The object then exists without a client. Each method checks for that and gives its failure
  // value, so a test goes on to its end without a crash.
  if (!client_) {
    ADD_FAILURE() << "MongoDirect: not a valid MongoDB URI: " << uri_;
    return;
  }
  // With this version, errors that come from the server carry an error domain of their own, apart
  // from those of the driver.
  mongoc_client_set_error_api(client_.get(), MONGOC_ERROR_API_VERSION_2);
}

MongoDirect::~MongoDirect() = default;

bool MongoDirect::InsertJson(std::string_view collection, std::string_view extended_json) {
  if (!client_) return false;
  auto doc = ParseJson(extended_json, "InsertJson");
  if (!doc) return false;
  // The driver wants a string that ends in a zero byte, which a string_view does not promise.
  std::string name(collection);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client_.get(), database_.c_str(), name.c_str()));
  // Acknowledged (the default write concern) and without the driver's own
  // key checks.
  pm::db::Bson opts(BCON_NEW("validate", BCON_BOOL(false)));
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc->get(), opts.get(), nullptr, &error)) {
    ADD_FAILURE() << "insert into pm." << name << " failed (code " << error.code
                  << "): " << error.message << "\n  " << extended_json;
    return false;
  }
  return true;
}

// On an error in the middle, the documents read so far are returned along with the recorded
// failure.
std::vector<pm::db::Bson> MongoDirect::Find(std::string_view collection,
                                            std::string_view filter_json,
                                            std::string_view opts_json) {
  std::vector<pm::db::Bson> out;
  if (!client_) return out;
  auto filter = ParseJson(filter_json, "Find filter");
  auto opts = ParseJson(opts_json, "Find options");
  if (!filter || !opts) return out;
  std::string name(collection);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client_.get(), database_.c_str(), name.c_str()));
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
      mongoc_collection_find_with_opts(coll.get(), filter->get(), opts->get(), nullptr));
  // Points into the cursor and holds only until the next step, so each document is copied before
  // it is kept.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(pm::db::Bson::Copy(doc));
  bson_error_t error;
  // The loop ends in the same way at the last document and at an error; only this call tells them
  // apart.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    ADD_FAILURE() << "find in pm." << name << " failed (code " << error.code
                  << "): " << error.message;
  }
  return out;
}

// Gives -1 on any failure, which no real count can be, so a check for 0 or for more than 0 fails
// too.
int64_t MongoDirect::Count(std::string_view collection, std::string_view filter_json) {
  if (!client_) return -1;
  auto filter = ParseJson(filter_json, "Count filter");
  if (!filter) return -1;
  std::string name(collection);
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> coll(
      mongoc_client_get_collection(client_.get(), database_.c_str(), name.c_str()));
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll.get(), filter->get(), nullptr, nullptr,
                                                nullptr, &error);
  if (n < 0) {
    ADD_FAILURE() << "count in pm." << name << " failed (code " << error.code
                  << "): " << error.message;
  }
  return n;
}

bool MongoDirect::DropDatabase() {
  if (!client_) return false;
  std::unique_ptr<mongoc_database_t, DatabaseDeleter> database(
      mongoc_client_get_database(client_.get(), database_.c_str()));
  bson_error_t error;
  if (!mongoc_database_drop_with_opts(database.get(), nullptr, &error)) {
    ADD_FAILURE() << "dropping database pm failed (code " << error.code
                  << "): " << error.message;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ServiceTest

namespace {

struct SharedService {
  std::unique_ptr<FerretDb> ferretdb;
  std::unique_ptr<MongoDirect> db;
  std::unique_ptr<PmServer> server;
  std::string broken;  // why the shared service could not be brought up

  // Users go before what they use: the server and the direct client still have connections to
  // FerretDB, which therefore stops last.
  void Reset() {
    server.reset();
    db.reset();
    ferretdb.reset();
  }
};

SharedService& Shared() {
  static SharedService shared;
  return shared;
}

// Stops the shared processes when the tests of the binary are over (before
// GoogleTest writes its summary).
class SharedServiceReaper : public ::testing::Environment {
 public:
  void TearDown() override { Shared().Reset(); }
};

// Registered after the PostgreSQL reaper and so torn down before it, which ends FerretDB while its
// cluster still runs.
[[maybe_unused]] ::testing::Environment* const kReaper =
    ::testing::AddGlobalTestEnvironment(new SharedServiceReaper());

}  // namespace

// Brings up only what is missing, so most tests reuse running processes. A test that started its
// own server must have stopped it by now, as the shared one needs the same port.
void ServiceTest::SetUp() {
  SharedService& s = Shared();
  ASSERT_TRUE(s.broken.empty()) << "the shared service could not be started earlier: "
                                << s.broken;
  if (!s.ferretdb) {
    s.ferretdb = FerretDb::Start();
    if (!s.ferretdb) {
      // Remembered for the rest of the run: the tests that follow fail at once at the top instead
      // of waiting for another start.
      s.broken = "FerretDB did not start";
      FAIL() << s.broken;
    }
  } else if (!s.ferretdb->Running()) {
    s.db.reset();  // a fresh client: the old one may be in its retry pause
    if (!s.ferretdb->StartAgain()) {
      s.broken = "FerretDB did not start again";
      FAIL() << s.broken;
    }
  }
  if (!s.db) s.db = std::make_unique<MongoDirect>(s.ferretdb->Uri());
  // A server that has ended by itself is dropped here, so that it and one removed by StopService
  // are replaced in the same way.
  if (s.server && !s.server->Running()) s.server.reset();
  if (!s.server) {
    s.server = PmServer::Start(s.ferretdb->Uri());
    if (!s.server) {
      s.broken = "pm-server did not start";
      FAIL() << s.broken;
    }
  }
  // Each test starts with an empty database. The processes go on running, so whatever the server
  // keeps in memory or has written to its output stays.
  ASSERT_TRUE(s.db->DropDatabase());
}

// These three hold only after SetUp has succeeded, and server() not after StopService, until the
// next SetUp.
FerretDb& ServiceTest::ferretdb() { return *Shared().ferretdb; }
PmServer& ServiceTest::server() { return *Shared().server; }
MongoDirect& ServiceTest::db() { return *Shared().db; }

// Frees the service port for a server with settings of the test's own. FerretDB and the direct
// client stay up.
void ServiceTest::StopService() { Shared().server.reset(); }

}  // namespace pm::testing
