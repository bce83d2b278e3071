// The stop on a signal: work under way finishes, idle connections close,
// nothing more is accepted, and the drain time or a second signal cuts off
// what still runs.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "transport_testing.h"

namespace pm::http {
namespace {

using namespace transport_testing;  // NOLINT: the fixtures of these tests

// A server of its own that stops on SIGUSR1, with a handler that holds its
// worker until released.
class StoppingServer {
 public:
  using Report = ServerOptions::Stop::Report;

  // max_connections > 0: no more open at once (the rest wait in the backlog).
  explicit StoppingServer(std::chrono::milliseconds drain_time, int max_connections = 0) {
    // The handler uses this object's members through `this`, so the object must outlive the
    // server's workers; the destructor sees to that by releasing the handler and joining the
    // serving thread.
    router_.Add("GET", "/hold", [this](Context& c) {
      // Counted before the wait starts, so once WaitUntilHolding(1) returns true a worker is
      // inside the handler and the request counts as under way.
      ++holding_;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c.JSON(200, "\"held\"");
    });
    router_.Add("GET", "/fast", [](Context& c) { c.JSON(200, "\"fast\""); });
    options_.io_threads = 2;
    options_.worker_threads = 2;
    if (max_connections > 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // The limit on connections is set indirectly, by reserving all descriptors but
      // max_connections: with a hard limit of 4096 and max_connections 1, 4095 are reserved.
      options_.reserved_descriptors = static_cast<int>(limit.rlim_max) - max_connections;
    }
    // The default action of SIGUSR1 ends the process, so a test must know that the server is
    // running (an answer read, or a request held) before it calls Signal().
    options_.stop.signals = {SIGUSR1};
    options_.stop.drain_time = drain_time;
    // A promise takes one value only, and a second set_value would throw, so each object serves
    // for a single stop.
    options_.stop.on_stopped = [this](const Report& report) { stopped_.set_value(report); };
    serving_ = std::thread([this] { served_.set_value(Serve(router_, port_, options_)); });
  }

  ~StoppingServer() {
    // Released before the wait, as a handler still held would keep a worker busy. If a test leaves
    // early without calling Signal(), nothing here stops the server, and the wait ends in the
    // abort below.
    release_ = true;
    // joinable() is asked first because Result() joins the thread and empties the future; waiting
    // on an emptied future is undefined.
    if (serving_.joinable() && served_future_.wait_for(std::chrono::seconds(10)) !=
                                   std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      std::abort();  // its thread still refers to this
    }
    if (serving_.joinable()) serving_.join();
  }

  uint16_t port() const { return port_; }
  void Signal() { ::kill(::getpid(), SIGUSR1); }
  void Release() { release_ = true; }
  // Polls for at most 5 s. The count only grows, so n means handlers entered since the start, not
  // those held at this moment.
  bool WaitUntilHolding(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (holding_ < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return holding_ >= n;
  }
  std::optional<Report> WaitForStop() {
    // Empty after 10 s without a report. get() empties the future, so a second call after a report
    // is not allowed.
    if (stopped_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return stopped_future_.get();
  }
  bool Returned() {
    // A wait of zero seconds only looks at the state, so this never blocks; it must not follow
    // Result(), which takes the future's value.
    return served_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  Status Result() {
    // The join has no time limit, so call this when the stop is certain to end. It also leaves the
    // thread unjoinable, which makes the destructor skip its own wait.
    serving_.join();
    return served_future_.get();
  }

 private:
  Router router_;
  ServerOptions options_;
  const uint16_t port_ = FreePort();
  std::atomic<int> holding_{0};
  std::atomic<bool> release_{false};
  std::promise<Report> stopped_;
  // Members are initialised in the order of declaration, so each promise must stand before the
  // future taken from it.
  std::future<Report> stopped_future_ = stopped_.get_future();
  std::promise<Status> served_;
  std::future<Status> served_future_ = served_.get_future();
  std::thread serving_;
};

// One connect, no retries.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a connect from the listen queue, so true means that a socket listens on
  // the port, not that the server has accepted the connection.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

TEST(StopTest, FinishesWorkUnderWayClosesIdleConnectionsAndAcceptsNoMore) {
  StoppingServer server(std::chrono::seconds(30));
  Connection idle(server.port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  Connection busy(server.port());
  busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.WaitUntilHolding(1));

  server.Signal();
  // Checked before Accepts(), since the close shows that the signal has been acted on; a connect
  // right after Signal() could come too early.
  EXPECT_TRUE(idle.Closed()) << "an idle keep-alive connection is closed";
  EXPECT_FALSE(Accepts(server.port()));
  EXPECT_FALSE(server.Returned()) << "serving goes on while a request is under way";

  server.Release();
  const std::string answer = busy.ReadUntil("\"held\"");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(busy.Closed());
  const auto report = server.WaitForStop();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->signal, SIGUSR1);
  EXPECT_FALSE(report->second_signal);
  EXPECT_EQ(report->connections_cut_off, 0u);
  EXPECT_TRUE(server.Result().has_value());
}

// A client whose connection the kernel completed while the server was at its
// connection limit has sent its request already: it is answered, not reset
// when the listening socket closes.
TEST(StopTest, RequestWaitingInTheListenQueueIsServed) {
  StoppingServer server(std::chrono::seconds(30), 1);
  Connection busy(server.port());
  busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.WaitUntilHolding(1));
  // The only place is taken by busy, so this connection is completed by the kernel alone, and its
  // request waits in the socket's buffer.
  Connection queued(server.port());
  queued.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");

  server.Signal();
  // Read before Release(), so the answer must come while /hold still occupies the one place.
  const std::string answer = queued.ReadUntil("\"fast\"");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  server.Release();
  const auto report = server.WaitForStop();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->connections_cut_off, 0u);
}

TEST(StopTest, DrainTimeOrASecondSignalCutsOffWhatStillRuns) {
  struct Case {
    std::chrono::milliseconds drain_time;
    bool second_signal;
  };
  // In the second case the drain time of 30 s is longer than the 10 s WaitForStop() allows, so a
  // report in time can only be due to the second signal.
  for (const Case c : {Case{std::chrono::milliseconds(100), false},
                       Case{std::chrono::seconds(30), true}}) {
    SCOPED_TRACE(c.second_signal ? "second signal" : "drain time");
    StoppingServer server(c.drain_time);
    Connection idle(server.port());
    Connection busy(server.port());
    busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.WaitUntilHolding(1));

    server.Signal();
    // Also keeps the two signals apart: a standard signal sent again while it is still pending is
    // merged with the first, and the server would see just one.
    ASSERT_TRUE(idle.Closed()) << "the first signal has been taken";
    if (c.second_signal) server.Signal();
    const auto report = server.WaitForStop();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->second_signal, c.second_signal);
    // Only busy counts as cut off; idle was closed in good order before.
    EXPECT_EQ(report->connections_cut_off, 1u);
    // Result() joins without a time limit, so the held handler is let go first.
    server.Release();
    EXPECT_TRUE(server.Result().has_value());
  }
}

}  // namespace
}  // namespace pm::http
