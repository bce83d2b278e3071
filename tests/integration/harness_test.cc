// Tests of the integration harness itself. None needs pm-server: the HTTP
// client talks to a small server inside the test, and this binary, run again
// with PM_HARNESS_HELPER set, stands in for pm-server or for a test process
// that dies.
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the /proc/self/exe link so that tests can spawn this same binary with PM_HARNESS_HELPER
// set. An error lands in `ec` and gives an empty string instead of an exception.
std::string SelfExe() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// True when `pid` names no live process (absent, or a zombie nobody reaped).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, and that name may itself hold spaces or
  // ')'. So the search runs from the end: in "123 (a) b) S 1" the last ')' is at index 9 and the
  // state letter at 11.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  char state = text[paren + 2];
  // A killed process stays in /proc as a zombie until its parent reaps it. Counting 'Z' as gone
  // keeps the tests from depending on who reaps an orphan and when.
  return state == 'Z' || state == 'X';
}

// Polls /proc every 10 ms instead of calling waitpid, because the processes in question may be
// grandchildren or orphans, which this process cannot wait for. The state is read before the
// deadline is checked, so even a zero timeout looks once.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ProcessGone(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Listens on 127.0.0.1 and gives a stream socket or -1.
int ListenLoopback(uint16_t port, uint16_t* bound) {
  // Close-on-exec keeps the listener out of programs spawned while it is open; an inherited copy
  // would hold the port open after the close here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: with port 0 the kernel picks a free port at bind, and getsockname then
  // overwrites `addr` with the real one, which is what `bound` receives below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(addr.sin_port);
  return fd;
}

// Reads one request head (and a Content-Length body) from `fd`.
std::string ReadRequest(int fd) {
  std::string got;
  char buf[4096];
  // npos means the end of the head has not been seen yet. After that, `want` is the total number
  // of bytes expected, head and body together.
  size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        want = end + 4;
        std::string lower = got.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = lower.find("\r\ncontent-length:");
        // The search text is 17 characters long, so the number starts right after it, and stoul
        // skips the leading space. For "POST / HTTP/1.1", "Content-Length: 5" and the body
        // "hello", the blank line is found at 34, so `want` is 38 and then 43.
        if (cl != std::string::npos) want += std::stoul(lower.substr(cl + 17));
      }
    }
    if (want != std::string::npos && got.size() >= want) return got;
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit applies to each wait, not to the whole request. A timeout, an error or a
    // close by the peer all return the bytes received so far, so callers may get a partial or
    // empty request.
    if (::poll(&p, 1, 10'000) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Helper modes of this binary, chosen by PM_HARNESS_HELPER. They run before
// main and never return.

[[noreturn]] void RunFakeServer() {
  // Like pm-server: the listening line first, the listener a little later.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    // An unset variable prints as "-", which keeps it apart from one set to an empty string; the
    // tests compare this text exactly.
    return v != nullptr ? v : "-";
  };
  std::printf("uri=%s tz=%s probe=%s\n", env("PM_MONGODB_URI"), env("TZ"), env("PM_HARNESS_PROBE"));
  // Standard output to a pipe is fully buffered, and this process ends by a signal or _Exit,
  // neither of which flushes. Without this call the line would not reach the test.
  std::fflush(stdout);
  std::this_thread::sleep_for(300ms);
  std::fprintf(stderr, "Server running at :22132\n");
  // The gap between the line and the listener is what the start test relies on: a harness that
  // returned as soon as it saw the line would find the port still closed.
  std::this_thread::sleep_for(300ms);
  int listener = ListenLoopback(kServicePort, nullptr);
  if (listener < 0) {
    std::fprintf(stderr, "fake server: cannot listen on %u\n", kServicePort);
    std::_Exit(0);
  }
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The request is read to its end before the answer goes out, because closing a socket that
    // still has unread input can reset the connection and cost the client the answer.
    ReadRequest(c);
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfake";
    (void)!::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::close(c);
  }
}

// The user and group "nobody" of Debian.
constexpr std::pair<uid_t, gid_t> kNobody{65534, 65534};

[[noreturn]] void RunOrphan() {
  // Starts FerretDB, says which process it is, and dies without cleaning up.
  auto db = FerretDb::Start();
  // Status 3 tells a failed start apart from the -SIGKILL that the parent test expects.
  if (!db) std::_Exit(3);
  std::printf("ferretdb-pid=%d dir=%s\n", static_cast<int>(db->Pid()), db->DataDir().c_str());
  // The line must be flushed before the raise below: SIGKILL cannot be caught, so neither stdio
  // buffers nor destructors get a turn after it. That is also why `db` cannot stop FerretDB or
  // remove its directory here.
  std::fflush(stdout);
  ::raise(SIGKILL);
  // Not reached once SIGKILL is delivered; it keeps the [[noreturn]] promise for the compiler.
  std::_Exit(4);
}

[[noreturn]] void RunOrphanParentOfAnotherUser() {
  // Starts a child as another user (when root), says which process it is,
  // and dies without cleaning up.
  auto child = Subprocess::Spawn({"/bin/sleep", "60"}, {},
                                 {.address_space_bytes = 0, .user_when_root = kNobody});
  if (!child) std::_Exit(3);
  // The parent test parses this exact form with sscanf, so the two texts must change together.
  std::printf("child-pid=%d\n", static_cast<int>(child->Pid()));
  std::fflush(stdout);
  ::raise(SIGKILL);
  std::_Exit(4);
}

// Returns false when the variable is unset and otherwise does not return: every helper mode, and
// an unknown one too, ends or loops inside the process.
bool RunHelperIfAsked() {
  const char* mode = std::getenv("PM_HARNESS_HELPER");
  if (mode == nullptr) return false;
  std::string m(mode);
  if (m == "fake-server") RunFakeServer();
  if (m == "orphan") RunOrphan();
  if (m == "orphan-parent-of-another-user") RunOrphanParentOfAnotherUser();
  if (m == "early-exit") {
    std::fprintf(stderr, "cannot dial mongoboom\n");
    std::_Exit(1);
  }
  std::fprintf(stderr, "unknown PM_HARNESS_HELPER %s\n", mode);
  // Ending here matters: a misspelt mode that fell through to main would run the whole test suite
  // again inside the child, which would spawn further copies.
  std::_Exit(2);
}

// Initialising this namespace-scope constant is what runs the helper before main, so GoogleTest
// does not start in a helper process. Nothing reads the value; the variable exists for the side
// effect of its initialiser.
[[maybe_unused]] const bool kHelperRan = RunHelperIfAsked();

// ---------------------------------------------------------------------------
// A one-connection HTTP server inside the test: it reads one request, writes
// the canned answer in the given pieces (a short pause between them), then
// keeps the connection open for `hold` (or until destroyed) and closes it.

class CannedServer {
 public:
  CannedServer(std::vector<std::string> pieces, std::chrono::milliseconds hold)
      : pieces_(std::move(pieces)), hold_(hold) {
    // The socket is listening before the thread starts, so port() is valid once the constructor
    // returns, and a client may connect before Serve reaches accept: the connection waits in the
    // backlog.
    listener_ = ListenLoopback(0, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    {
      // The flag is set under the mutex so that Serve cannot test it, find it false and then miss
      // the notification before it goes to sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The join must come before the listener is closed, since Serve polls and accepts on that
    // descriptor. If no client has connected, it can take until the 10 s poll in Serve ends.
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  uint16_t port() const { return port_; }
  // The request as received (waits for it).
  std::string Request() {
    // A future gives its value once, so the first call stores it and later calls return the copy.
    // Some tests ask twice, once for the check and once for the failure message.
    if (!request_) request_ = request_future_.get();
    return *request_;
  }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (listener_ < 0 || ::poll(&p, 1, 10'000) <= 0) {
      // The promise is fulfilled on this path too; otherwise a test calling Request() would wait
      // for ever when no client came.
      request_promise_.set_value("");
      return;
    }
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The request is published before any of the answer is sent. A failed accept yields an empty
    // string.
    request_promise_.set_value(c < 0 ? "" : ReadRequest(c));
    if (c < 0) return;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      // The pause makes it likely that the client receives the pieces in separate reads, which is
      // what the tests of split answers are after.
      if (i > 0) std::this_thread::sleep_for(20ms);
      (void)!::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
    }
    std::unique_lock lock(mu_);
    // Keeps the connection open for `hold_`, but the destructor cuts the wait short through
    // `stop_`. A test with a 10 s hold therefore does not last 10 s unless its client waits for
    // the close.
    cv_.wait_for(lock, hold_, [this] { return stop_; });
    ::close(c);
  }

  std::vector<std::string> pieces_;
  std::chrono::milliseconds hold_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::promise<std::string> request_promise_;
  // Must stay declared after `request_promise_`, because members are initialised in declaration
  // order and this one is taken from the promise.
  std::future<std::string> request_future_ = request_promise_.get_future();
  std::optional<std::string> request_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
  uint16_t port = 0;
  // Port 0 lets the kernel choose a free port; closing the listener at once means that a
  // connection to it is refused.
  int fd = ListenLoopback(0, &port);
  ::close(fd);
  return port;
}

// EXPECT_NONFATAL_FAILURE may only use globals in its statement.
uint16_t g_port = 0;
HttpResponse g_response;
std::unique_ptr<Subprocess> g_process;
std::unique_ptr<PmServer> g_server;
std::unique_ptr<MongoDirect> g_db;
// Starts as true, so the first EXPECT_FALSE(g_ok) shows that the failing call really stored its
// result.
bool g_ok = true;

// ---------------------------------------------------------------------------
// HTTP client

TEST(HttpClient, SendsTheRequestAndReadsAContentLengthAnswer) {
  // The connection stays open after the body: the client must stop at
  // Content-Length and not wait for the close.
  CannedServer server({"HTTP/1.1 201 Created\r\nContent-Type: application/json; charset=utf-8\r\n"
                       "X-Twice: first\r\nx-twice: second\r\nContent-Length: 7\r\n\r\n{\"a\"",
                       ":1}"},
                      10s);
  const auto start = Clock::now();
  HttpResponse r = Http("POST", "/dsu/dataPoints", {{"Origin", "http://example.test"}}, "hello",
                        server.port());
  // The server holds the connection for 10 s, so finishing within 3 s shows that the client
  // stopped at Content-Length.
  EXPECT_LT(Clock::now() - start, 3s);

  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("X-TWICE"), "first");
  EXPECT_EQ(r.Header("Vary"), std::nullopt);
  // Repeated names are kept as separate entries: Content-Type, X-Twice, x-twice and Content-Length
  // make 4. A lookup ignores case and gives the first match.
  EXPECT_EQ(r.headers.size(), 4u);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(server.Request(), "POST /dsu/dataPoints HTTP/1.1\r\n" + host +
                                  "Origin: http://example.test\r\nContent-Length: 5\r\n"
                                  "Connection: close\r\n\r\nhello");
}

TEST(HttpClient, ContentLengthOnlyWithABodyOrForPostAndPut) {
  {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0ms);
    EXPECT_EQ(Http("GET", "/dsu/count?x=1", {}, {}, server.port()).status, 200);
    std::string req = server.Request();
    EXPECT_TRUE(req.starts_with("GET /dsu/count?x=1 HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("Content-Length"), std::string::npos) << req;
  }
  {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0ms);
    EXPECT_EQ(Http("PUT", "/dsu/dataPoints/abc", {}, {}, server.port()).status, 200);
    EXPECT_NE(server.Request().find("\r\nContent-Length: 0\r\n"), std::string::npos)
        << server.Request();
  }
  {
    // A header given by the caller replaces the client's own.
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0ms);
    EXPECT_EQ(Http("GET", "/", {{"host", "example.test"}, {"Connection", "keep-alive"}}, {},
                   server.port())
                  .status,
              200);
    // The lower-case "host" must replace the client's own Host, so names are matched without
    // regard to case, and a GET without a body still gets no Content-Length.
    EXPECT_EQ(server.Request(),
              "GET / HTTP/1.1\r\nhost: example.test\r\nConnection: keep-alive\r\n\r\n");
  }
}

TEST(HttpClient, DecodesAChunkedBody) {
  // Split across reads in awkward places; the connection stays open after the
  // last chunk, so the client must stop at it.
  CannedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi",
                       "ki\r\n6;name=value\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r",
                       "\n0\r\nX-Trailer: t\r\n\r\n"},
                      10s);
  const auto start = Clock::now();
  HttpResponse r = Http("GET", "/dsu/merkle_view", {}, {}, server.port());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.status, 200);
  // The chunk sizes are hexadecimal: 4 for "Wiki", 6 for "pedia " and E, that is 14, for the rest,
  // whose line breaks are data. The chunk extension and the trailer must not show up in the body.
  EXPECT_EQ(r.body, "Wikipedia in \r\n\r\nchunks.");
}

TEST(HttpClient, ReadsACloseDelimitedBody) {
  // With neither Content-Length nor chunked coding, the close marks the end of the body, hence the
  // hold of 0 ms.
  CannedServer server({"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n404 page ",
                       "not found"},
                      0ms);
  HttpResponse r = Http("GET", "/nothing", {}, {}, server.port());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "404 page not found");
}

TEST(HttpClient, SkipsAnInterimAnswerAndReadsNoBodyForHead) {
  {
    // Both answers arrive in one piece, so the client has to go on parsing from the bytes left
    // over after the interim head.
    CannedServer server({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 409 Conflict\r\n"
                         "Content-Length: 3\r\n\r\nabc"},
                        0ms);
    HttpResponse r = Http("POST", "/dsu/dataPoints", {}, "{}", server.port());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "abc");
  }
  {
    // A HEAD answer announces a length but carries no body; the server keeps
    // the connection open, so waiting for the body would hang.
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n"}, 10s);
    const auto start = Clock::now();
    HttpResponse r = Http("HEAD", "/dsu/count", {}, {}, server.port());
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
}

TEST(HttpClient, ATransportErrorGivesStatusZeroAndAFailure) {
  g_port = ClosedPort();
  EXPECT_NONFATAL_FAILURE(g_response = Http("GET", "/dsu/count", {}, {}, g_port),
                          "Connection refused");
  EXPECT_EQ(g_response.status, 0);
  EXPECT_NE(g_response.error.find("Connection refused"), std::string::npos) << g_response.error;
  EXPECT_FALSE(CanConnect(g_port));
}

TEST(RawExchange, WritesTheBytesAndReadsUntilThePeerCloses) {
  CannedServer server({"HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n\r\n"}, 0ms);
  std::string got = RawExchange("GARBAGE / HTTP/9\r\n\r\n", 5s, server.port());
  EXPECT_EQ(got, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(server.Request(), "GARBAGE / HTTP/9\r\n\r\n");
}

TEST(RawExchange, GivesWhatArrivedWhenTheTimeoutEnds) {
  CannedServer server({"HTTP/1.1 200"}, 10s);
  const auto start = Clock::now();
  std::string got = RawExchange("GET / HTTP/1.1\r\n\r\n", 400ms, server.port());
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(got, "HTTP/1.1 200");
  // The lower bound leaves 50 ms of slack under the 400 ms timeout; the upper one shows that the
  // client did not wait out the server's 10 s hold.
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 3s);
}

// ---------------------------------------------------------------------------
// Subprocess

TEST(Subprocess, CapturesBothStreamsAndTheExitStatus) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->WaitForExit(10s), 3);
  // Once the exit is seen, the output is complete.
  EXPECT_EQ(p->Stdout(), "to out");
  EXPECT_EQ(p->Stderr(), "to err");
}

TEST(Subprocess, EnvironmentIsTheParentsWithOverrides) {
  ::setenv("PM_HARNESS_PROBE", "parent", 1);
  ::setenv("PM_HARNESS_KEPT", "kept", 1);
  auto p = Subprocess::Spawn({"/usr/bin/env"},
                             {{"PM_HARNESS_PROBE", "child"}, {"PM_HARNESS_NEW", "new"}});
  ::unsetenv("PM_HARNESS_PROBE");
  ::unsetenv("PM_HARNESS_KEPT");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->WaitForExit(10s), 0);
  std::vector<std::string> ours;
  std::istringstream lines(p->Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PM_HARNESS_")) ours.push_back(line);
  }
  // The order in which env prints its variables is not fixed, so the lines are sorted before the
  // comparison.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"PM_HARNESS_KEPT=kept", "PM_HARNESS_NEW=new",
                                            "PM_HARNESS_PROBE=child"}));
}

TEST(Subprocess, WaitForOutputLooksFromTheGivenOffset) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "echo x; sleep 0.3; echo x; exec sleep 30"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForStdout("x", 5s));
  // The first echo wrote "x" and a newline, 2 bytes, so from offset 2 only the second echo can
  // satisfy the wait.
  ASSERT_TRUE(p->WaitForStdout("x", 5s, 2));
  EXPECT_EQ(p->Stdout(), "x\nx\n");
  EXPECT_FALSE(p->WaitForStdout("y", 100ms));
  EXPECT_FALSE(p->WaitForStderr("x", 100ms));
  EXPECT_TRUE(p->Running());
}

TEST(Subprocess, KillEndsTheWholeProcessGroup) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
  ASSERT_NE(p, nullptr);
  // Waiting for the newline makes sure that the whole pid is there before stoi reads it.
  ASSERT_TRUE(p->WaitForStdout("\n", 5s));
  const pid_t grandchild = std::stoi(p->Stdout());
  ASSERT_FALSE(ProcessGone(grandchild));
  // The shell is the direct child and the sleep its background child, so the sleep dies only if
  // the signal goes to the whole group. Death by a signal is reported as the negative signal
  // number.
  EXPECT_EQ(p->Kill(), -SIGKILL);
  EXPECT_TRUE(WaitProcessGone(grandchild, 5s));
  EXPECT_FALSE(p->Running());
}

TEST(Subprocess, TerminateGivesTheSignalStatus) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "exec sleep 60"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Terminate(5s), -SIGTERM);
  // A child that ignores SIGTERM is killed after the grace time.
  auto stubborn = Subprocess::Spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 60"});
  ASSERT_NE(stubborn, nullptr);
  // "ready" is printed after the trap is set. Without this wait SIGTERM could arrive first and end
  // the shell, giving -SIGTERM.
  ASSERT_TRUE(stubborn->WaitForStdout("ready", 5s));
  const auto start = Clock::now();
  EXPECT_EQ(stubborn->Terminate(300ms), -SIGKILL);
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Subprocess, OptionsSetTheAddressSpaceLimitAndTheUser) {
  auto p = Subprocess::Spawn({"/bin/sh", "-c", "ulimit -v; ulimit -H -v; id -u; id -G"}, {},
                             {.address_space_bytes = 512ull << 20, .user_when_root = kNobody});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->WaitForExit(10s), 0) << p->Stderr();
  // As root the child must switch to 65534, and `id -G` must list that group alone, so no group of
  // root is left. Otherwise the user stays the same, and the prefix comparison leaves the group
  // list unchecked.
  const std::string user = ::geteuid() == 0 ? "65534\n65534\n"
                                            : std::to_string(::geteuid()) + "\n";
  // ulimit -v counts KiB.
  EXPECT_TRUE(p->Stdout().starts_with("524288\n524288\n" + user)) << p->Stdout();
}

TEST(Subprocess, AChildOfAnotherUserStillDiesWithTheTestProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the user changes only when the tests run as root";
  auto helper =
      Subprocess::Spawn({SelfExe()}, {{"PM_HARNESS_HELPER", "orphan-parent-of-another-user"}});
  ASSERT_NE(helper, nullptr);
  // -SIGKILL means the helper got as far as killing itself; 3 would mean that it could not spawn
  // its child.
  ASSERT_EQ(helper->WaitForExit(60s), -SIGKILL) << helper->Stderr();
  int pid = 0;
  ASSERT_EQ(std::sscanf(helper->Stdout().c_str(), "child-pid=%d", &pid), 1) << helper->Stdout();
  const bool gone = WaitProcessGone(pid, 5s);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(pid, SIGKILL);
}

TEST(Subprocess, AProgramThatCannotStartIsAFailure) {
  EXPECT_NONFATAL_FAILURE(g_process = Subprocess::Spawn({"/nonexistent/pm-harness-program"}),
                          "No such file or directory");
  EXPECT_EQ(g_process, nullptr);
}

// ---------------------------------------------------------------------------
// FerretDb and MongoDirect

TEST(FerretDb, StartsAndStoresWhatMongoDirectWrites) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  EXPECT_EQ(fdb->Uri(), "mongodb://127.0.0.1:" + std::to_string(fdb->Port()) + "/");
  // pm-server needs kServicePort for itself, so the database must not take it.
  EXPECT_NE(fdb->Port(), kServicePort);

  MongoDirect db(fdb->Uri());
  ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": "b", "n": 2, "owner": "test_id",
      "at": {"$date": "2024-03-05T17:02:11Z"}})"));
  ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": "a", "n": 1, "owner": "other"})"));
  ASSERT_TRUE(db.InsertJson("trees", R"({"_id": 1})"));

  EXPECT_EQ(db.Count("dataPoints"), 2);
  EXPECT_EQ(db.Count("dataPoints", R"({"owner": "test_id"})"), 1);
  EXPECT_EQ(db.Count("trees"), 1);
  EXPECT_EQ(db.Count("missing"), 0);

  auto owned = db.Find("dataPoints", R"({"owner": "test_id"})");
  ASSERT_EQ(owned.size(), 1u);
  // Canonical extended JSON spells out the types: the plain 2 comes back as $numberInt, and
  // 2024-03-05T17:02:11Z as 1709658131000 milliseconds since 1970.
  EXPECT_EQ(ToJson(owned[0].get()),
            R"({ "_id" : "b", "n" : { "$numberInt" : "2" }, "owner" : "test_id", )"
            R"("at" : { "$date" : { "$numberLong" : "1709658131000" } } })");

  // "b" was inserted before "a", so the order below comes from the sort option. The projection
  // keeps `_id` along with "n".
  auto sorted = db.Find("dataPoints", "{}", R"({"sort": {"_id": 1}, "projection": {"n": 1}})");
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(MongoDirect::ToJson(sorted[0].get()),
            R"({ "_id" : "a", "n" : { "$numberInt" : "1" } })");
  EXPECT_EQ(MongoDirect::ToJson(sorted[1].get()),
            R"({ "_id" : "b", "n" : { "$numberInt" : "2" } })");

  ASSERT_TRUE(db.DropDatabase());
  EXPECT_EQ(db.Count("dataPoints"), 0);
  EXPECT_TRUE(db.Find("trees").empty());
}

TEST(FerretDb, ServerErrorsAreFailures) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  g_db = std::make_unique<MongoDirect>(fdb->Uri());
  ASSERT_TRUE(g_db->InsertJson("dataPoints", R"({"_id": "same"})"));
  EXPECT_NONFATAL_FAILURE(g_ok = g_db->InsertJson("dataPoints", R"({"_id": "same"})"),
                          "code 11000");
  EXPECT_FALSE(g_ok);
  EXPECT_NONFATAL_FAILURE(g_ok = g_db->InsertJson("dataPoints", "{not json"),
                          "not valid extended JSON");
  EXPECT_FALSE(g_ok);
  EXPECT_EQ(g_db->Count("dataPoints"), 1);
  // The global outlives this test, so the client is released here, while the FerretDB it is
  // connected to is still running.
  g_db.reset();
}

TEST(FerretDb, StopAndStartAgainKeepPortAndData) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  const uint16_t port = fdb->Port();
  {
    MongoDirect db(fdb->Uri());
    ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": "kept"})"));
  }
  // Saved before Stop, after which Pid() gives -1.
  const pid_t first = fdb->Pid();
  fdb->Stop();
  EXPECT_FALSE(fdb->Running());
  EXPECT_EQ(fdb->Pid(), -1);
  EXPECT_TRUE(WaitProcessGone(first, 5s));
  EXPECT_FALSE(CanConnect(port));

  ASSERT_TRUE(fdb->StartAgain());
  EXPECT_TRUE(fdb->Running());
  EXPECT_EQ(fdb->Port(), port);
  MongoDirect db(fdb->Uri());
  auto docs = db.Find("dataPoints");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(ToJson(docs[0].get()), R"({ "_id" : "kept" })");
}

TEST(FerretDb, DestructionStopsItAndRemovesItsData) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  const pid_t pid = fdb->Pid();
  const std::string dir = fdb->DataDir();
  const uint16_t port = fdb->Port();
  {
    MongoDirect db(fdb->Uri());
    ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": 1})"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // A directory with files in it makes the later check meaningful: destruction has to remove the
  // contents as well.
  EXPECT_FALSE(std::filesystem::is_empty(dir));
  fdb.reset();
  EXPECT_TRUE(WaitProcessGone(pid, 5s));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(CanConnect(port));
}

TEST(FerretDb, AHugeFirstBatchEndsItAtOnceUnderTheAddressSpaceCap) {
  const char* cap = std::getenv("PM_FERRETDB_AS_LIMIT_MIB");
  if (cap != nullptr && std::string_view(cap) == "0") GTEST_SKIP() << "no cap asked for";
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  g_db = std::make_unique<MongoDirect>(fdb->Uri());
  ASSERT_TRUE(g_db->InsertJson("dataPoints", R"({"_id": 1})"));
  // FerretDB makes the first batch of batchSize entries (8 bytes each) up
  // front: 16 GiB here.
  EXPECT_NONFATAL_FAILURE(
      g_db->Find("dataPoints", "{}",
                 R"({"limit": 1, "singleBatch": true, "batchSize": {"$numberLong": "2147483648"}})"),
      "find in pm.dataPoints failed");
  g_db.reset();
  // The client can see its request fail before the harness has noticed the process end, so the
  // exit is polled for up to 10 s.
  const auto deadline = Clock::now() + 10s;
  while (fdb->Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fdb->Running());
  EXPECT_NE(fdb->Stderr().find("out of memory"), std::string::npos) << fdb->Stderr();
}

TEST(FerretDb, DiesWithTheTestProcess) {
  // A copy of this binary starts FerretDB and is then killed outright, so no
  // destructor runs: the kernel must end FerretDB.
  auto helper = Subprocess::Spawn({SelfExe()}, {{"PM_HARNESS_HELPER", "orphan"}});
  ASSERT_NE(helper, nullptr);
  ASSERT_EQ(helper->WaitForExit(60s), -SIGKILL) << helper->Stderr();
  int pid = 0;
  char dir[4096] = {};
  // The width 4095 leaves room for the terminating NUL in the 4096-byte buffer. %s stops at white
  // space, so this relies on a directory path without spaces.
  ASSERT_EQ(std::sscanf(helper->Stdout().c_str(), "ferretdb-pid=%d dir=%4095s", &pid, dir), 2)
      << helper->Stdout();
  const bool gone = WaitProcessGone(pid, 5s);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(pid, SIGKILL);  // leave nothing behind, even on failure
  std::error_code ec;
  // The killed helper could not delete its data directory, so the test does it. The error_code
  // form keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------
// PmServer, with this binary standing in for pm-server

TEST(PmServer, StartWaitsForTheListeningLineAndThePort) {
  ::setenv("PM_HARNESS_PROBE", "parent", 1);
  auto server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                      {{"PM_HARNESS_HELPER", "fake-server"},
                                       {"TZ", "Pacific/Chatham"},
                                       {"PM_HARNESS_PROBE", "override"}});
  ::unsetenv("PM_HARNESS_PROBE");
  ASSERT_NE(server, nullptr);
  // The stand-in opens its port only 300 ms after the listening line.
  EXPECT_TRUE(CanConnect(kServicePort));
  EXPECT_EQ(server->Stderr(), "Server running at :22132\n");
  EXPECT_EQ(server->Stdout(), "uri=mongodb://127.0.0.1:1/ tz=Pacific/Chatham probe=override\n");

  HttpResponse r = Http("GET", "/dsu/count");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fake");

  // The port is taken now: a second server is refused before it starts.
  EXPECT_NONFATAL_FAILURE(g_server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                                           {{"PM_HARNESS_HELPER", "fake-server"}}),
                          "already taken");
  EXPECT_EQ(g_server, nullptr);

  const pid_t pid = server->Pid();
  EXPECT_EQ(server->Kill(), -SIGKILL);
  EXPECT_FALSE(server->Running());
  EXPECT_TRUE(WaitProcessGone(pid, 5s));
  EXPECT_FALSE(CanConnect(kServicePort));
}

TEST(PmServer, AServerThatEndsBeforeItIsReadyIsAFailure) {
  EXPECT_NONFATAL_FAILURE(g_server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                                           {{"PM_HARNESS_HELPER", "early-exit"}}),
                          "ended with status 1");
  EXPECT_EQ(g_server, nullptr);

  // Without waiting, the caller sees the exit and the output itself.
  auto server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                      {{"PM_HARNESS_HELPER", "early-exit"}}, false);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->WaitForExit(10s), 1);
  EXPECT_EQ(server->Stderr(), "cannot dial mongoboom\n");
  EXPECT_EQ(server->Stdout(), "");
}

// ---------------------------------------------------------------------------
// ServiceTest, with this binary standing in for pm-server. Its tests run in
// the order written: the middle one breaks the shared processes, and the last
// one sees them back.

class SharedServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv("PM_SERVER_BINARY", SelfExe().c_str(), 1);
    ::setenv("PM_HARNESS_HELPER", "fake-server", 1);  // read by the stand-in only
  }
  static void TearDownTestSuite() {
    StopService();  // frees port 22132 for any later suite
    ::unsetenv("PM_SERVER_BINARY");
    ::unsetenv("PM_HARNESS_HELPER");
  }

  // What every test of the suite can count on.
  void ExpectFreshSharedService() {
    EXPECT_TRUE(ferretdb().Running());
    EXPECT_TRUE(server().Running());
    EXPECT_EQ(server().Stdout(), "uri=" + MongoUri() + " tz=- probe=-\n");
    EXPECT_EQ(Http("GET", "/dsu/count").body, "fake");
    // Whatever an earlier test wrote is gone.
    EXPECT_EQ(db().Count("dataPoints"), 0);
    // Left behind on purpose: the count of 0 above, when the next test runs it, proves that the
    // database was emptied in between.
    EXPECT_TRUE(db().InsertJson("dataPoints", R"({"_id": "left over"})"));
  }
};

TEST_F(SharedServiceTest, GivesARunningServiceAndAnEmptyDatabase) {
  ExpectFreshSharedService();
  EXPECT_EQ(db().Count("dataPoints"), 1);
}

TEST_F(SharedServiceTest, ATestMayStopTheSharedProcesses) {
  ExpectFreshSharedService();
  // The pid and the port are read while both processes still run, because the checks after the
  // stops need them.
  const pid_t server_pid = server().Pid();
  const uint16_t port = ferretdb().Port();
  StopService();
  EXPECT_TRUE(WaitProcessGone(server_pid, 5s));
  EXPECT_FALSE(CanConnect(kServicePort));
  ferretdb().Stop();
  EXPECT_FALSE(CanConnect(port));
}

// Relies on running after the test that stopped both processes; run by itself it would pass
// without showing any recovery.
TEST_F(SharedServiceTest, TheNextTestGetsThemBack) { ExpectFreshSharedService(); }

}  // namespace
}  // namespace pm::testing
