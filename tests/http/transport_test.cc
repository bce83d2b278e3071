// The socket side: keep-alive and pipelining, refusals of malformed, oversized
// and ambiguous requests, 100-continue, and that a slow handler or a slow
// client never stalls other connections. Each test process serves a small
// router on a free port of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "http/http_server.h"
#include "transport_testing.h"

namespace pm::http {
namespace {

using namespace transport_testing;  // NOLINT: the fixtures of these tests

TEST(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  Connection c(Server().port);
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n\"first\""
      "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n\"third\"\r\n0\r\n\r\n");
  const std::string got = c.ReadUntil("HTTP/1.1 200", 3);
  const size_t a = got.find("\"first\"");
  const size_t b = got.find("\"fast\"");
  const size_t d = got.find("\"third\"");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  ASSERT_NE(d, std::string::npos) << got;
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_FALSE(c.Closed()) << "keep-alive connection stays open";
}

TEST(TransportTest, RefusalsCloseTheConnection) {
  struct Case {
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"GET /fast HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413"},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd",
       "HTTP/1.1 400"},
      {"GET /fa%zzst HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      // A coding other than a final chunked, framed by Content-Length or by
      // nothing: the request after it on the connection is never run.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 4\r\n\r\n"
       "4\r\n" + kHidden,
       "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kHidden,
       "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + kHidden,
       "HTTP/1.1 501"},
      {"GET /counted HTTP/1.1\r\n\r\n" + kHidden, "HTTP/1.1 400"},
      {"GET /counted HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n" + kHidden, "HTTP/1.1 400"},
      {"GET /counted HTTP/1.1\r\nHost: x y\r\n\r\n" + kHidden, "HTTP/1.1 400"},
      // A field folded onto a continuation line (obs-fold), which others
      // unfold in other ways: framed as chunked or by a length here, the
      // request behind it would run.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" +
           kHidden,
       "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\t5\r\n\r\n\"abc\"" + kHidden,
       "HTTP/1.1 400"},
      {"GET /counted HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n" + kHidden, "HTTP/1.1 400"},
      // More fields than the limit, however small each.
      {"GET /counted HTTP/1.1\r\nHost: x\r\n" + TinyFields(101) + "\r\n" + kHidden, "HTTP/1.1 431"},
  };
  const int reads = g_counted_reads;
  for (const auto& tc : cases) {
    Connection c(Server().port);
    c.Send(tc.request);
    const std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind(tc.status_line, 0), 0u) << tc.request.substr(0, 80) << "\n-> " << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << got;
    EXPECT_TRUE(c.Closed()) << tc.request.substr(0, 80);
  }
  EXPECT_EQ(g_counted_reads, reads);
}

// A refused request followed by more than the server reads (a large body,
// a pipelined stream): the refusal must arrive whole, the client's sending
// must not be cut off by a reset, and the connection must end with a FIN.
// Closing a socket with unread bytes makes Linux send a reset, which fails
// the client's send (most clients then report the error and never read the
// answer) and can throw away an answer the client has not read yet.
TEST(TransportTest, RefusalArrivesWholeWhileTheClientGoesOnSending) {
  const std::string trailing(8 << 20, 'a');
  struct Case {
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n", "HTTP/1.1 413"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 400"},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& tc : cases) {
    Connection c(Server().port);
    // The client writes its whole stream before it reads anything, as a
    // client uploading a body does; a reset fails its send.
    const std::string bytes = tc.request + trailing;
    std::string_view left = bytes;
    while (!left.empty()) {
      const ssize_t n = c.SendSome(left);
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    const bool sent_all = left.empty();
    const std::string got = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind(tc.status_line, 0), 0u) << tc.request.substr(0, 60) << "\n-> " << got;
    EXPECT_NE(got.find("\r\nContent-Length: 0\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
    EXPECT_TRUE(sent_all) << "the server reset the connection while the client was sending";
    EXPECT_TRUE(c.Closed());
  }
}

TEST(TransportTest, ChunkedBodyOverTheLimitIsRefused) {
  Connection c(Server().port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
         std::string(0x800, 'a') + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 413", 0), 0u);
}

TEST(TransportTest, ExpectContinueGetsInterimAnswer) {
  Connection c(Server().port);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 100 Continue", 0), 0u);
  c.Send("\"ok\"");
  EXPECT_NE(c.ReadUntil("\"ok\"").find("HTTP/1.1 200"), std::string::npos);
}

TEST(TransportTest, SlowHandlerAndSlowClientStallNoOne) {
  g_release_slow = false;
  Connection slow_handler(Server().port);
  slow_handler.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  Connection slow_client(Server().port);
  slow_client.Send("GET /fa");  // and nothing more for now
  Connection normal(Server().port);
  normal.Send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(normal.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  g_release_slow = true;
  EXPECT_NE(slow_handler.ReadUntil("\"slow\"").find("\"slow\""), std::string::npos);
  slow_client.Send("st HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(slow_client.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
}

TEST(TransportTest, LargeAnswersToClientsThatDoNotReadHoldNoWorker) {
  // More such clients than workers: if sending an answer kept its worker
  // until the client read it all, the fast request below would wait forever.
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < kWorkers + 2; ++i) {
    readers.push_back(std::make_unique<Connection>(Server().port, 64 << 10));
    readers.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Connection normal(Server().port);
  normal.Send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(normal.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);

  // Each large answer then arrives whole, and the connection goes on.
  for (auto& r : readers) {
    std::string body;
    const std::string header = r->ReadAnswer(body);
    ASSERT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << header;
    ASSERT_EQ(body.size(), kBigBody + 2);
    EXPECT_EQ(body.find_first_not_of('b', 1), kBigBody + 1);
    r->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(r->ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  }
}

TEST(TransportTest, QueuedReadsOfResetClientsAreDroppedHalfClosedOnesServed) {
  // Every worker busy, so the next requests wait in the queue.
  g_release_slow = false;
  std::vector<std::unique_ptr<Connection>> busy;
  for (int i = 0; i < kWorkers; ++i) {
    busy.push_back(std::make_unique<Connection>(Server().port));
    busy.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_slow_running < kWorkers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(g_slow_running, kWorkers);

  const int reads = g_counted_reads;
  const int writes = g_counted_writes;
  Connection gone_read(Server().port);
  gone_read.Send("GET /counted HTTP/1.1\r\nHost: x\r\n\r\n");
  Connection gone_write(Server().port);
  gone_write.Send("POST /counted HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // Shut its sending side after the request, as nc -N and some proxies do:
  // it still waits for the answer.
  Connection half_closed(Server().port);
  half_closed.Send("GET /counted HTTP/1.1\r\nHost: x\r\n\r\n");
  half_closed.ShutdownWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gone_read.Reset();  // both reset before a worker is free
  gone_write.Reset();
  Connection staying(Server().port);
  staying.Send("GET /counted HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_release_slow = true;

  EXPECT_NE(half_closed.ReadUntil("\"read\"").find("\"read\""), std::string::npos);
  EXPECT_NE(staying.ReadUntil("\"read\"").find("\"read\""), std::string::npos);
  for (auto& b : busy) EXPECT_NE(b->ReadUntil("\"slow\"").find("\"slow\""), std::string::npos);
  // The write was queued before the staying read, but runs on another worker.
  const auto written_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_counted_writes == writes && std::chrono::steady_clock::now() < written_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(g_counted_writes, writes + 1);
  EXPECT_EQ(g_counted_reads, reads + 2);  // the half-closed and the staying client's
}

TEST(TransportTest, ClientThatClosesItsSendingSideIsStillAnswered) {
  const int reads = g_counted_reads;
  Connection c(Server().port);
  c.Send("GET /counted HTTP/1.1\r\nHost: x\r\n\r\n");
  c.ShutdownWrite();
  EXPECT_NE(c.ReadUntil("\"read\"").find("\"read\""), std::string::npos);
  EXPECT_EQ(g_counted_reads, reads + 1);
}

TEST(TransportTest, Http10ClosesUnlessKeptAlive) {
  Connection c(Server().port);
  c.Send("GET /fast HTTP/1.0\r\n\r\n");
  const std::string got = c.ReadUntil("\"fast\"");
  EXPECT_EQ(got.rfind("HTTP/1.0 200", 0), 0u) << got;
  EXPECT_TRUE(c.Closed());
}

// The descriptor of this process's socket that listens on port, or -1.
int ListeningSocket(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage address{};
    socklen_t address_size = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
      continue;
    }
    // A dual-stack socket (sockaddr_in6) or a v4 one: the port sits at the same offset.
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

// Serving ends when the listener fails. Sessions are alive then in every
// state: one request running on the only worker, one queued behind it, one
// connection waiting for its next request. Serve waits for the running one,
// runs the queued one, and returns the listener's failure; under ASan, the
// order in which it tears down what the sessions refer to is checked too.
TEST(TransportTest, ServeEndsWithSessionsAliveWhenTheListenerFails) {
  static std::atomic<bool> release{false};
  static std::atomic<bool> holding{false};
  static Router router;
  router.Add("GET", "/hold", [](Context& c) {
    holding = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.JSON(200, "\"held\"");
  });
  router.Add("GET", "/queued", [](Context& c) { c.JSON(200, "\"queued\""); });
  static ServerOptions options;
  options.io_threads = 2;
  options.worker_threads = 1;
  const uint16_t port = FreePort();
  std::promise<Status> served;
  std::future<Status> result = served.get_future();
  std::thread serving([&served, port] { served.set_value(Serve(router, port, options)); });

  Connection running(port);
  running.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!holding && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(holding);
  Connection queued(port);
  queued.Send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  Connection idle(port);
  idle.Send("GET /que");  // and no more: its session waits for the rest
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both read by the server

  const int listening = ListeningSocket(port);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);  // the next accept fails
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;

  const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) serving.detach();
  ASSERT_TRUE(returned) << "Serve did not return";
  serving.join();
  EXPECT_FALSE(result.get().has_value()) << "gives the listener's failure";
  EXPECT_NE(running.ReadUntil("\"held\"").find("\"held\""), std::string::npos);
  EXPECT_NE(queued.ReadUntil("\"queued\"").find("\"queued\""), std::string::npos);
  EXPECT_TRUE(idle.Closed());
}

TEST(TransportTest, BeyondTheMemoryBudgetLargeWorkIsRefusedSmallGoesOn) {
  {
    // A client that does not read holds a large answer, and with it most of
    // the budget.
    Connection holder(BudgetServer().port, 64 << 10);
    holder.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(holder.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

    struct Case {
      std::string request;
      const char* status_line;
      bool closed;  // the body was not read, so the connection cannot go on
    };
    const Case cases[] = {
        {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 503", false},
        // Bodies that would fit an empty budget (three times 2 MiB), but not
        // this one: refused as they come.
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" +
             std::string(2097152, 'a'),
         "HTTP/1.1 503", true},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
             std::string(0x200000, 'a') + "\r\n0\r\n\r\n",
         "HTTP/1.1 503", true},
        // Held back until the go-ahead, which it does not get.
        {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2097152\r\n\r\n",
         "HTTP/1.1 503", true},
        {"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", false},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n\"ok\"", "HTTP/1.1 200",
         false},
    };
    for (const auto& tc : cases) {
      Connection c(BudgetServer().port);
      c.Send(tc.request);
      std::string body;
      const std::string header = c.ReadAnswer(body);
      EXPECT_EQ(header.rfind(tc.status_line, 0), 0u)
          << tc.request.substr(0, 60) << "\n-> " << header;
      if (header.rfind("HTTP/1.1 503", 0) == 0) {
        EXPECT_NE(header.find("\r\nRetry-After: 1\r\n"), std::string::npos) << header;
        EXPECT_EQ(body, "");
      }
      EXPECT_EQ(c.Closed(), tc.closed) << tc.request.substr(0, 60);
    }
  }  // the holder leaves without its answer
  EXPECT_TRUE(BigAnswerComesWithin5s(BudgetServer().port));
}

TEST(TransportTest, AnswersBeingBuiltAreRefusedOnceTheyOutgrowTheBudget) {
  {
    Connection holder(BudgetServer().port, 64 << 10);
    holder.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(holder.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

    Connection c(BudgetServer().port);
    c.Send("GET /built HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body;
    const std::string header = c.ReadAnswer(body);
    EXPECT_EQ(header.rfind("HTTP/1.1 503", 0), 0u) << header;
    EXPECT_NE(header.find("\r\nRetry-After: 1\r\n"), std::string::npos) << header;
    EXPECT_EQ(body, "");
    // Refused while it was being built, not once it was whole.
    EXPECT_LT(g_built_bytes.load(), kBigBody);
    EXPECT_FALSE(c.Closed());
  }  // the holder leaves without its answer
  // Then the reservations fit, and what they took is given back after each answer.
  Connection c(BudgetServer().port);
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /built HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body;
    const std::string header = c.ReadAnswer(body);
    ASSERT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << header;
    EXPECT_EQ(body.size(), kBigBody + 2);
  }
}

TEST(TransportTest, SentAnswersGiveTheirBudgetBack) {
  // Each answer takes two thirds of the budget: the second and third fit
  // only if the one before gave its share back.
  Connection c(BudgetServer().port);
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body;
    const std::string header = c.ReadAnswer(body);
    ASSERT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << header;
    EXPECT_EQ(body.size(), kBigBody + 2);
  }
}

TEST(TransportTest, StalledReaderIsClosedAfterTheSendTimeOutIdleConnectionIsNot) {
  Connection idle(ShortSendTimeOutServer().port);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);

  Connection stalled(ShortSendTimeOutServer().port, 64 << 10);
  stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Takes nothing for several time-outs; then reads what came before the
  // server gave up, and the end of the connection instead of the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string body;
  EXPECT_EQ(stalled.ReadAnswer(body), "");
  EXPECT_LT(body.size(), kBigBody);
  EXPECT_TRUE(stalled.Closed());
  // Its answer no longer holds the budget.
  EXPECT_TRUE(BigAnswerComesWithin5s(ShortSendTimeOutServer().port));

  // Idle as long, between requests: still served.
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
}

}  // namespace
}  // namespace pm::http
