#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "harness.h"
#include "harness_internal.h"

extern char** environ;

namespace pm::testing {
namespace {

// Every child is forked on this one thread, which lives as long as the test
// process: PR_SET_PDEATHSIG fires when the forking *thread* ends, so forking
// from a short-lived test thread would kill the child early.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* const spawner = new Spawner();  // never destroyed
    return *spawner;
  }

  template <typename F>
  auto Run(F f) -> decltype(f()) {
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
      next();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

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
    bool overridden = std::any_of(env_overrides.begin(), env_overrides.end(),
                                  [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : env_overrides) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  Fd out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (!MakePipe(out_r, out_w) || !MakePipe(err_r, err_w) || !MakePipe(exec_r, exec_w)) {
    ADD_FAILURE() << "pipe2: " << ErrnoText(errno);
    return nullptr;
  }
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) {
    ADD_FAILURE() << "open /dev/null: " << ErrnoText(errno);
    return nullptr;
  }

  const pid_t parent = ::getpid();
  const bool change_user = options.user_when_root.has_value() && ::geteuid() == 0;
  const uid_t child_uid = change_user ? options.user_when_root->first : 0;
  const gid_t child_gid = change_user ? options.user_when_root->second : 0;
  const rlim_t address_space = options.address_space_bytes;
  const rlim_t open_file_limit = options.open_file_limit;
  const int in_fd = devnull.get(), out_fd = out_w.get(), err_fd = err_w.get(),
            exec_fd = exec_w.get();
  pid_t pid = Spawner::Get().Run([&]() -> pid_t {
    pid_t child = ::fork();
    if (child != 0) return child;
    // Child. A change of user clears the parent-death signal, so the user
    // changes first.
    ::setpgid(0, 0);
    const rlimit as_limit{address_space, address_space};
    if ((address_space != 0 && ::setrlimit(RLIMIT_AS, &as_limit) != 0) ||
        (change_user && (::setgroups(0, nullptr) != 0 || ::setgid(child_gid) != 0 ||
                         ::setuid(child_uid) != 0))) {
      int e = errno;
      (void)!::write(exec_fd, &e, sizeof e);
      ::_exit(127);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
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
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      int e = errno;
      (void)!::write(exec_fd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(args[0], args.data(), envp.data());
    int e = errno;
    (void)!::write(exec_fd, &e, sizeof e);
    ::_exit(127);
  });
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << ErrnoText(errno);
    return nullptr;
  }
  ::setpgid(pid, pid);  // also from this side, so that no signal misses the group
  out_w.Reset();
  err_w.Reset();
  exec_w.Reset();

  // The exec pipe closes on a successful exec; otherwise it carries errno.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << ErrnoText(exec_errno);
    return nullptr;
  }

  std::unique_ptr<Subprocess> p(new Subprocess());
  p->pid_ = pid;
  p->out_reader_ = std::thread(&Subprocess::ReadLoop, out_r.Release(), &p->out_);
  p->err_reader_ = std::thread(&Subprocess::ReadLoop, err_r.Release(), &p->err_);
  return p;
}

Subprocess::~Subprocess() {
  Kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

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
    stream->closed = true;
  }
  stream->cv.notify_all();
}

std::string Subprocess::Stdout() const {
  std::lock_guard lock(out_.mu);
  return out_.data;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(err_.mu);
  return err_.data;
}

bool Subprocess::WaitFor(const Stream& s, std::string_view needle, milliseconds timeout,
                         std::size_t from) {
  auto found = [&] {
    return from <= s.data.size() && s.data.find(needle, from) != std::string::npos;
  };
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, timeout, [&] { return found() || s.closed; });
  return found();
}

bool Subprocess::WaitForStdout(std::string_view needle, milliseconds timeout,
                               std::size_t from) const {
  return WaitFor(out_, needle, timeout, from);
}

bool Subprocess::WaitForStderr(std::string_view needle, milliseconds timeout,
                               std::size_t from) const {
  return WaitFor(err_, needle, timeout, from);
}

std::optional<int> Subprocess::WaitForExit(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // Only this section reaps, so a pid seen here unreaped is still ours.
      std::lock_guard lock(exit_mu_);
      if (exit_status_) return exit_status_;
      int status = 0;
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

void Subprocess::Signal(int sig) {
  std::lock_guard lock(exit_mu_);
  if (exit_status_) return;  // reaped: the pid may belong to someone else now
  // Once: pm-server takes a second SIGTERM as "stop at once". The pid alone
  // only when the child has not yet made its own group.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

int Subprocess::Kill() {
  Signal(SIGKILL);
  return *WaitForExit(std::chrono::hours(24));
}

int Subprocess::Terminate(milliseconds grace) {
  Signal(SIGTERM);
  if (auto status = WaitForExit(grace)) return *status;
  return Kill();
}

}  // namespace pm::testing
