// The service with PM_TLS_CERT and PM_TLS_KEY: HTTPS on its port with the
// answers of plain HTTP, and a start-up refusal for settings it cannot use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../http/tls_testing.h"
#include "../load/client.h"
#include "harness.h"
#include "proc_status.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// Each test stops the fixture's service and starts servers of its own with chosen TLS settings.
// The first test creates and reads a data point over TLS, then reads it again from a plain HTTP
// server on the same database and compares the two answers. The second test starts one server per
// bad setting and checks its exit status and its single error line.
class TlsServiceTest : public ServiceTest {};

// One request over TLS, answered and closed.
load::Reply OverTls(const std::string& request) {
  // Failures here are EXPECTs because ASSERT macros need a function returning void; the caller
  // still gets a reply to compare.
  const tls_testing::TlsExchange got = tls_testing::ExchangeOverTls(kServicePort, request);
  EXPECT_TRUE(got.handshake_done);
  load::Reply reply;
  EXPECT_GT(load::ParseOne(got.received, reply), 0) << got.received;
  return reply;
}

TEST_F(TlsServiceTest, AnswersOverTlsAsOverPlainHttp) {
  tls_testing::SelfSigned certificate;
  ASSERT_TRUE(certificate.ok());
  StopService();
  auto server = PmServer::Start(
      MongoUri(), {{"PM_TLS_CERT", certificate.cert_path()}, {"PM_TLS_KEY", certificate.key_path()}});
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->WaitForStderr("Server running at :22132 (HTTPS)\n", 1s));

  const std::string body = R"({"header":{"id":"over-tls"}})";
  const load::Reply created = OverTls(
      "POST /dsu/dataPoints HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(created.status, 201) << created.body;
  const load::Reply read =
      OverTls("GET /dsu/dataPoints/over-tls HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The TLS server must be gone before the plain one starts, as both are reached on the service
  // port. The data point outlives it in the database.
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(15s), std::optional<int>(0));
  server.reset();

  auto plain = PmServer::Start(MongoUri());
  ASSERT_NE(plain, nullptr);
  const HttpResponse expected = Http("GET", "/dsu/dataPoints/over-tls");
  EXPECT_EQ(expected.status, 200);
  EXPECT_EQ(read.status, expected.status);
  EXPECT_EQ(read.Header("Content-Type"), expected.Header("Content-Type"));
  EXPECT_EQ(read.body, expected.body);
}

// A plain socket to the service that sends `bytes` and nothing more.
int SendAndStall(const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServicePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the service closes `fd` within `timeout` (what it sent before is
// read and dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Clients that send a ClientHello and nothing more: what their handshakes
// hold is charged to the memory budget (those beyond it are closed at
// once), the handshakes end with the body time-out, and what they held goes
// back once they are closed.
TEST_F(TlsServiceTest, HandshakesThatStallAreClosedAndGiveTheirMemoryBack) {
  tls_testing::SelfSigned certificate;
  ASSERT_TRUE(certificate.ok());
  const std::string hello = tls_testing::ClientHello();
  ASSERT_FALSE(hello.empty());
  StopService();
  auto server = PmServer::Start(MongoUri(), {{"PM_TLS_CERT", certificate.cert_path()},
                                             {"PM_TLS_KEY", certificate.key_path()},
                                             {"PM_BODY_TIMEOUT_SECONDS", "3"},
                                             {"PM_MEMORY_BUDGET", "16M"}});
  ASSERT_NE(server, nullptr);
  const int64_t idle = ProcStatusBytes(server->Pid(), "VmRSS");
  constexpr int kClients = 600;
  std::vector<int> stalled;
  for (int i = 0; i < kClients; ++i) {
    const int fd = SendAndStall(hello);
    ASSERT_GE(fd, 0) << i;
    stalled.push_back(fd);
  }
  int closed = 0;
  for (const int fd : stalled) closed += ClosedWithin(fd, 30s) ? 1 : 0;
  EXPECT_EQ(closed, kClients);
  for (const int fd : stalled) ::close(fd);
  std::this_thread::sleep_for(1s);
  const int64_t after = ProcStatusBytes(server->Pid(), "VmRSS");
  const int64_t peak = ProcStatusBytes(server->Pid(), "VmHWM");
  std::cout << "idle " << idle / (1 << 20) << " MiB, peak " << peak / (1 << 20)
            << " MiB, after " << after / (1 << 20) << " MiB\n";
  if (kMemoryBoundsHold) {
    EXPECT_LE(peak - idle, (16 << 20) + (16 << 20));
    EXPECT_LE(after - idle, 16 << 20);
  }
  EXPECT_EQ(OverTls("GET /dsu/count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").status,
            404);
}

// Whether `fd` has something to read within `timeout` (the server's answer
// to a ClientHello: its first flight).
bool ReadableWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// What a connection holds while its client sends nothing, stops after its
// ClientHello, or ends its handshake and sends no request: nothing of TLS
// before the first bytes, then OpenSSL's own state only. With asio's
// ssl::stream, 89, 96 and 69 KiB a connection were seen; now 3, 51 and 23.
TEST_F(TlsServiceTest, ConnectionsThatSendNothingMoreHoldLittle) {
  tls_testing::SelfSigned certificate;
  ASSERT_TRUE(certificate.ok());
  const std::string hello = tls_testing::ClientHello();
  ASSERT_FALSE(hello.empty());
  struct Case {
    const char* name;
    std::string sent;
    bool handshake;  // the client ends its handshake, then sends nothing
    int64_t bound_per_connection;
  };
  const Case cases[] = {{"silent", "", false, 16 << 10},
                        {"ClientHello", hello, false, 72 << 10},
                        {"after the handshake", "", true, 40 << 10}};
  StopService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget that takes every handshake, so that all of them are held.
    auto server = PmServer::Start(MongoUri(), {{"PM_TLS_CERT", certificate.cert_path()},
                                               {"PM_TLS_KEY", certificate.key_path()},
                                               {"PM_MEMORY_BUDGET", "1G"}});
    ASSERT_NE(server, nullptr);
    // Within a descriptor limit of 1 024, as the handshake test above.
    constexpr int kClients = 600;
    // One handshake first: what every connection shares (OpenSSL's tables,
    // the method) is made before the idle figure.
    ASSERT_EQ(OverTls("GET /dsu/count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").status,
              404);
    const int64_t idle = ProcStatusBytes(server->Pid(), "VmRSS");
    std::vector<int> stalled;
    std::unique_ptr<SSL_CTX, tls_testing::CtxDeleter> client(SSL_CTX_new(TLS_client_method()));
    std::vector<std::unique_ptr<SSL, tls_testing::SslDeleter>> sessions;
    for (int i = 0; i < kClients; ++i) {
      const int fd = SendAndStall(c.sent);
      ASSERT_GE(fd, 0) << i;
      stalled.push_back(fd);
      if (c.handshake) {
        sessions.emplace_back(SSL_new(client.get()));
        SSL_set_fd(sessions.back().get(), fd);
        ASSERT_EQ(SSL_connect(sessions.back().get()), 1) << i;
      }
    }
    // Every ClientHello was answered (the handshake is under way on the
    // server); a request served after the silent ones shows they were taken.
    if (!c.sent.empty()) {
      for (const int fd : stalled) ASSERT_TRUE(ReadableWithin(fd, 30s));
    }
    ASSERT_EQ(OverTls("GET /dsu/count HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").status,
              404);
    const int64_t held = ProcStatusBytes(server->Pid(), "VmRSS") - idle;
    std::cout << c.name << ": " << held / kClients << " bytes a connection\n";
    if (kMemoryBoundsHold) {
      EXPECT_LE(held, kClients * c.bound_per_connection);
    }
    sessions.clear();
    for (const int fd : stalled) ::close(fd);
  }
}

TEST_F(TlsServiceTest, UnusableSettingsStopTheStartWithOneLine) {
  tls_testing::SelfSigned certificate;
  ASSERT_TRUE(certificate.ok());
  struct Case {
    EnvList env;
    const char* line_part;
  };
  // The last case names a file that exists but holds a key, so it gets past opening and fails on
  // content, unlike none.pem.
  const Case cases[] = {
      {{{"PM_TLS_CERT", certificate.cert_path()}}, "PM_TLS_CERT is set without PM_TLS_KEY"},
      {{{"PM_TLS_KEY", certificate.key_path()}}, "PM_TLS_KEY is set without PM_TLS_CERT"},
      {{{"PM_TLS_CERT", certificate.dir() + "/none.pem"}, {"PM_TLS_KEY", certificate.key_path()}},
       "none.pem: No such file or directory"},
      {{{"PM_TLS_CERT", certificate.key_path()}, {"PM_TLS_KEY", certificate.key_path()}},
       "no usable certificate"},
  };
  StopService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_part);
    // These servers exit instead of becoming ready, so the start must not wait for readiness.
    auto server = PmServer::Start(MongoUri(), c.env, /*wait_ready=*/false);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->WaitForExit(15s), std::optional<int>(1));
    const std::vector<std::string> lines = Lines(server->Stderr());
    // An ASSERT, since lines[0] is read next; a failure also skips the remaining cases.
    ASSERT_EQ(lines.size(), 1u) << server->Stderr();
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(lines[0].rfind("cannot serve HTTPS: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.line_part), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace pm::testing
