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
#include "http/request_parser.h"
#include "free_port.h"

namespace pm::http {
namespace {

using ::pm::http::testing::FreePort;

class Connection {
 public:
  // receive_buffer > 0 fixes the socket's receive buffer at that size (and so
  // turns off its growth), for a client that reads slowly.
  explicit Connection(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "cannot connect";
  }
  ~Connection() { ::close(fd_); }
  void Send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // One send of as much of bytes as the socket takes within 5 s; -1 on an
  // error (a reset) or when nothing was taken.
  ssize_t SendSome(std::string_view bytes) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads until `needle` occurs `times` times, the peer closes, or 5 s pass.
  std::string ReadUntil(std::string_view needle, int times = 1) {
    std::string got;
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int seen = 0;
      for (size_t p = got.find(needle); p != std::string::npos; p = got.find(needle, p + 1)) ++seen;
      if (seen >= times) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads one answer whose header carries Content-Length: gives its header
  // and puts the body in body; an empty header when it does not come whole
  // within 10 s.
  std::string ReadAnswer(std::string& body) {
    std::string got = ReadUntil("\r\n\r\n");
    const size_t end = got.find("\r\n\r\n");
    const size_t field = got.find("Content-Length: ");
    if (end == std::string::npos || field == std::string::npos || field > end) return "";
    const size_t length = std::stoul(got.substr(field + 16));
    body = got.substr(end + 4);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (body.size() < length && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), length - body.size()), 0);
      if (n == 0) break;
      if (n > 0) body.append(buf.data(), static_cast<size_t>(n));
    }
    if (body.size() != length) return "";
    return got.substr(0, end + 4);
  }
  // Closes the sending side only; answers can still be read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset (SO_LINGER 0) instead of a FIN: the client is gone.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  // True when the peer has closed the connection (reads give EOF).
  bool Closed() {
    char c;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

std::atomic<bool> g_release_slow{false};
std::atomic<int> g_slow_running{0};
std::atomic<int> g_counted_reads{0};
std::atomic<int> g_counted_writes{0};
constexpr size_t kBigBody = 8 << 20;
std::atomic<size_t> g_built_bytes{0};
constexpr int kWorkers = 4;

struct TestServer {
  Router router;
  ServerOptions options;
  uint16_t port = FreePort();
  // adjust changes the options before serving starts.
  explicit TestServer(void (*adjust)(ServerOptions&) = nullptr) {
    router.Add("GET", "/fast", [](Context& c) { c.JSON(200, "\"fast\""); });
    router.Add("POST", "/echo", [](Context& c) { c.JSON(200, std::string(c.request().body())); });
    router.Add("GET", "/slow", [](Context& c) {
      ++g_slow_running;
      while (!g_release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --g_slow_running;
      c.JSON(200, "\"slow\"");
    });
    router.Add("GET", "/counted", [](Context& c) {
      ++g_counted_reads;
      c.JSON(200, "\"read\"");
    });
    router.Add("POST", "/counted", [](Context& c) {
      ++g_counted_writes;
      c.JSON(200, "\"written\"");
    });
    // Larger than the socket buffers of a client that does not read hold.
    router.Add("GET", "/big", [](Context& c) { c.JSON(200, "\"" + std::string(kBigBody, 'b') + "\""); });
    // As large, built in steps that each reserve their memory first.
    router.Add("GET", "/built", [](Context& c) {
      constexpr size_t kStep = 1 << 20;
      std::string answer;
      g_built_bytes = 0;
      while (answer.size() < kBigBody) {
        if (!c.Reserve(kStep)) return c.AbortBusy();
        answer.append(kStep, 'b');
        g_built_bytes = answer.size();
      }
      c.JSON(200, "\"" + answer + "\"");
    });
    options.io_threads = 2;
    options.worker_threads = kWorkers;
    options.max_body_bytes = 1024;
    options.max_header_bytes = 2048;
    if (adjust != nullptr) adjust(options);
    std::thread([this] { (void)Serve(router, port, options); }).detach();
  }
};

TestServer& Server() {
  static TestServer* s = new TestServer();  // serves until the test process ends
  return *s;
}

// A memory budget that holds one large answer (kBigBody) and little more.
constexpr uint64_t kSmallBudget = 12 << 20;

TestServer& BudgetServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.memory_budget_bytes = kSmallBudget;
    o.max_body_bytes = 8 << 20;
  });
  return *s;
}

TestServer& ShortBodyTimeOutServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.body_timeout = std::chrono::milliseconds(500);
  });
  return *s;
}

TestServer& ShortIdleTimeOutServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.idle_timeout = std::chrono::milliseconds(500);
  });
  return *s;
}

// Four connections at most.
constexpr int kFewPlaces = 4;
TestServer& FewPlacesServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    o.reserved_descriptors = static_cast<int>(limit.rlim_max) - kFewPlaces;
  });
  return *s;
}

TestServer& ShortSendTimeOutServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.memory_budget_bytes = kSmallBudget;
    o.send_timeout = std::chrono::milliseconds(300);
  });
  return *s;
}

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

// Pipelined behind a refused request: must never run.
const std::string kHidden = "GET /counted HTTP/1.1\r\nHost: x\r\n\r\n";

// `count` header fields of four bytes each ("a:" and its CRLF).
std::string TinyFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "a:\r\n";
  return fields;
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
TEST(TransportTest, HostFieldsAreHostAndPort) {
  struct Case {
    std::string_view value;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},     {"127.0.0.1:22132", true}, {"[::1]:8080", true},
      {"[v1.fe]", true},         {"", true},                {"a%2Db", true},
      {"x y", false},            {"x:80:80", false},        {"x:8a", false},
      {"[::1", false},           {"[::1]x", false},         {"a%2", false},
      {"a/b", false},            {"a@b", false},            {"\x7f", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ValidHostField(tc.value), tc.valid) << tc.value;
}

// Up to the limit of fields, a header is served.
TEST(TransportTest, HeaderAtTheFieldLimitIsServed) {
  Connection c(Server().port);
  c.Send("GET /fast HTTP/1.1\r\nHost: [::1]:80\r\n" + TinyFields(99) + "\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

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

// Whether a large answer is served now; waits (at most 5 s) for one, as a
// closed connection gives its share back only once the server has seen it.
bool BigAnswerComesWithin5s(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    Connection c(port);
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body;
    if (c.ReadAnswer(body).rfind("HTTP/1.1 200", 0) == 0) return body.size() == kBigBody + 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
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

// Bodies announced and never sent hold nothing of the budget: they each
// announce what fits it, so charging what is announced would keep every
// large answer out for as long as they stall.
TEST(TransportTest, AnnouncedBodiesThatNeverComeHoldNoBudget) {
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Connection>(BudgetServer().port));
    stalled.back()->Send(i % 2 == 0
                             ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\na"
                             : "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                               "\r\n2dc6c0\r\na");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(BigAnswerComesWithin5s(BudgetServer().port));
}

// A request begun must make progress: one that stops coming (in its header,
// its body, between chunks) is closed after the body time-out, however
// long it was; one that goes on coming, slowly, is served.
TEST(TransportTest, RequestThatStopsComingIsClosedAfterTheBodyTimeOut) {
  const std::string stops[] = {
      "GET /fast HTTP/1.1\r\nHost: x\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n\"ab",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\"ab\"\r\n",
  };
  for (const auto& request : stops) {
    Connection c(ShortBodyTimeOutServer().port);
    c.Send(request);
    EXPECT_TRUE(c.Closed()) << request;
  }
  Connection slow(ShortBodyTimeOutServer().port);
  for (std::string_view piece : {"POST /echo HTTP/1.1\r\nHost: x\r\n", "Content-Length: 6\r\n\r\n",
                                 "\"sl", "ow\""}) {
    slow.Send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(slow.ReadUntil("\"slow\"").find("HTTP/1.1 200"), std::string::npos);
  // Idle between requests is not a request that stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  slow.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(slow.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
}

// A connection that waits for a request longer than the idle time-out is
// closed, new or kept alive after an answer; one in a request is not.
TEST(TransportTest, IdleConnectionsAreClosedAfterTheIdleTimeOut) {
  Connection fresh(ShortIdleTimeOutServer().port);
  Connection kept(ShortIdleTimeOutServer().port);
  kept.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(kept.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  Connection slow(ShortIdleTimeOutServer().port);
  slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n\"sl");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fresh.Closed());
  EXPECT_TRUE(kept.Closed());
  slow.Send("ow\"");
  EXPECT_NE(slow.ReadUntil("\"slow\"").find("HTTP/1.1 200"), std::string::npos);
}

// When every place is taken and a client waits, the connection that has
// waited longest for a request is closed for it; no other is.
TEST(TransportTest, WaitingClientTakesThePlaceOfTheLongestIdle) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kFewPlaces; ++i) {
    idle.push_back(std::make_unique<Connection>(FewPlacesServer().port));
    // Each is accepted (and so idle) before the next connects.
    idle.back()->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(idle.back()->ReadUntil("\"fast\"").find("\"fast\""), std::string::npos) << i;
  }
  Connection late(FewPlacesServer().port);
  late.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(late.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  EXPECT_TRUE(idle.front()->Closed());
  for (int i = 1; i < kFewPlaces; ++i) {
    idle[i]->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle[i]->ReadUntil("\"fast\"").find("\"fast\""), std::string::npos) << i;
  }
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

// A server of its own that stops on SIGUSR1, with a handler that holds its
// worker until released.
class StoppingServer {
 public:
  using Report = ServerOptions::Stop::Report;

  // max_connections > 0: no more open at once (the rest wait in the backlog).
  explicit StoppingServer(std::chrono::milliseconds drain_time, int max_connections = 0) {
    router_.Add("GET", "/hold", [this](Context& c) {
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
      options_.reserved_descriptors = static_cast<int>(limit.rlim_max) - max_connections;
    }
    options_.stop.signals = {SIGUSR1};
    options_.stop.drain_time = drain_time;
    options_.stop.on_stopped = [this](const Report& report) { stopped_.set_value(report); };
    serving_ = std::thread([this] { served_.set_value(Serve(router_, port_, options_)); });
  }

  ~StoppingServer() {
    release_ = true;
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
  bool WaitUntilHolding(int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (holding_ < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return holding_ >= n;
  }
  std::optional<Report> WaitForStop() {
    if (stopped_future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return stopped_future_.get();
  }
  bool Returned() {
    return served_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  Status Result() {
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
  Connection queued(server.port());
  queued.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");

  server.Signal();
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
  for (const Case c : {Case{std::chrono::milliseconds(100), false},
                       Case{std::chrono::seconds(30), true}}) {
    SCOPED_TRACE(c.second_signal ? "second signal" : "drain time");
    StoppingServer server(c.drain_time);
    Connection idle(server.port());
    Connection busy(server.port());
    busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.WaitUntilHolding(1));

    server.Signal();
    ASSERT_TRUE(idle.Closed()) << "the first signal has been taken";
    if (c.second_signal) server.Signal();
    const auto report = server.WaitForStop();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->second_signal, c.second_signal);
    EXPECT_EQ(report->connections_cut_off, 1u);
    server.Release();
    EXPECT_TRUE(server.Result().has_value());
  }
}

}  // namespace
}  // namespace pm::http
