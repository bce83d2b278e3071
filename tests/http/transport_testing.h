// For the transport's tests (transport_test.cc, limits_test.cc,
// stop_test.cc): a blocking client connection, and small routers served on
// free ports of their own for the whole test process, with the limits each
// group of tests needs.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "free_port.h"
#include "http/http_server.h"

namespace pm::http::transport_testing {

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

inline std::atomic<bool> g_release_slow{false};
inline std::atomic<int> g_slow_running{0};
inline std::atomic<int> g_counted_reads{0};
inline std::atomic<int> g_counted_writes{0};
inline constexpr size_t kBigBody = 8 << 20;
inline std::atomic<size_t> g_built_bytes{0};
inline constexpr int kWorkers = 4;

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

inline TestServer& Server() {
  static TestServer* s = new TestServer();  // serves until the test process ends
  return *s;
}

// A memory budget that holds one large answer (kBigBody) and little more.
inline constexpr uint64_t kSmallBudget = 12 << 20;

inline TestServer& BudgetServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.memory_budget_bytes = kSmallBudget;
    o.max_body_bytes = 8 << 20;
  });
  return *s;
}

inline TestServer& ShortBodyTimeOutServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.body_timeout = std::chrono::milliseconds(500);
  });
  return *s;
}

inline TestServer& ShortIdleTimeOutServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.idle_timeout = std::chrono::milliseconds(500);
  });
  return *s;
}

// Four connections at most.
inline constexpr int kFewPlaces = 4;
inline TestServer& FewPlacesServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    o.reserved_descriptors = static_cast<int>(limit.rlim_max) - kFewPlaces;
  });
  return *s;
}

inline TestServer& ShortSendTimeOutServer() {
  static TestServer* s = new TestServer([](ServerOptions& o) {
    o.memory_budget_bytes = kSmallBudget;
    o.send_timeout = std::chrono::milliseconds(300);
  });
  return *s;
}

// Pipelined behind a refused request: must never run.
inline const std::string kHidden = "GET /counted HTTP/1.1\r\nHost: x\r\n\r\n";

// `count` header fields of four bytes each ("a:" and its CRLF).
inline std::string TinyFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "a:\r\n";
  return fields;
}

// Whether a large answer is served now; waits (at most 5 s) for one, as a
// closed connection gives its share back only once the server has seen it.
inline bool BigAnswerComesWithin5s(uint16_t port) {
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

}  // namespace pm::http::transport_testing
