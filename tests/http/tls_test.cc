// HTTPS on the transport: the same answers, limits and refusals as plain
// HTTP, TLS 1.2 and 1.3 only, and nothing for a client that does not speak
// TLS. One plain and one TLS server over the same router, on ports of their
// own, with a certificate made by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/tls.h"
#include "free_port.h"
#include "tls_testing.h"

namespace pm::http {
namespace {

using tls_testing::ExchangeOverTls;

using ::pm::http::testing::FreePort;

// Sends bytes on a new plain connection and reads until the server closes
// (or 5 s pass).
std::string ExchangePlain(uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // If the connect fails or not all bytes are sent, the result is empty. The start-up loop in
  // Servers relies on this to tell that the server is not listening yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pollfd p{fd, POLLIN, 0};
    // poll waits 200 ms at most, so the deadline is looked at again even when nothing arrives.
    while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 200) >= 0) {
      // A time-out leaves revents at 0 and goes round again. A hang-up or an error goes on to
      // recv, which first hands over what is still buffered and then ends the loop.
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The caller can't tell a close from the deadline here, so a request should be one after which
  // the server closes; otherwise the call takes the full 5 s.
  return got;
}

// Shared by the handlers of both servers, which run on several worker threads, hence atomic. Each
// handler counts before it answers, so a client that has its answer finds the request counted.
std::atomic<int> g_handled{0};

struct Servers {
  tls_testing::SelfSigned certificate;
  Router router;
  ServerOptions plain_options;
  ServerOptions tls_options;
  uint16_t plain_port = FreePort();
  uint16_t tls_port = FreePort();

  Servers() {
    router.Add("GET", "/fast", [](Context& c) {
      ++g_handled;
      c.JSON(200, "\"fast\"");
    });
    router.Add("POST", "/echo", [](Context& c) {
      ++g_handled;
      c.JSON(200, std::string(c.request().body()));
    });
    // Many records, and more than the socket takes at once.
    router.Add("GET", "/large", [](Context& c) {
      ++g_handled;
      // 3 << 20 is 3,145,728 letters, so the body with its two quotes is 3,145,730 bytes.
      c.JSON(200, "\"" + std::string(3 << 20, 'l') + "\"");
    });
    plain_options.io_threads = 2;
    plain_options.worker_threads = 2;
    // Small limits let short requests go past them: a Content-Length of 1025 is one byte over, and
    // a field of 4096 letters exceeds the 2048 bytes for the header.
    plain_options.max_body_bytes = 1024;
    plain_options.max_header_bytes = 2048;
    // Copied before the TLS context is set, so the two servers differ in nothing but TLS and their
    // answers can be compared.
    tls_options = plain_options;
    // No server runs after this return, which is why the tests that use Both() assert
    // certificate.ok() first.
    if (!certificate.ok()) return;
    auto context = MakeTlsContext(certificate.cert_path(), certificate.key_path());
    if (!context) {
      ADD_FAILURE() << context.error().message;
      return;
    }
    tls_options.tls = *context;
    // The detached threads go on using this object's router and options, so it must never be
    // destroyed; Both() keeps it for the life of the process.
    std::thread([this] { (void)Serve(router, plain_port, plain_options); }).detach();
    std::thread([this] { (void)Serve(router, tls_port, tls_options); }).detach();
    // Serving once both answer.
    for (int i = 0; i < 250; ++i) {
      // The TLS port is tried only once the plain one has answered. With 250 rounds and 20 ms
      // between them, the servers get at least 5 s to start.
      if (!ExchangePlain(plain_port, "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
               .empty() &&
          ExchangeOverTls(tls_port, "").handshake_done) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the servers do not answer";
  }
};

Servers& Both() {
  // The first caller runs the constructor and waits for both servers; later callers get the same
  // object. A static object instead of a pointer would be destroyed at exit under the running
  // threads.
  static Servers* s = new Servers();  // serve until the test process ends
  return *s;
}

TEST(TlsTest, AnswersLimitsAndRefusalsAreTheSameAsOverPlainHttp) {
  ASSERT_TRUE(Both().certificate.ok());
  struct Case {
    std::string request;
    const char* first_status_line;
  };
  const Case cases[] = {
      {"GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n\"first\""
       "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
       "Connection: close\r\n\r\n\"ok\"",
       "HTTP/1.1 100"},
      {"GET /large HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413"},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400"},
      // Refused, with the rest of the body still coming: the answer arrives
      // whole and the connection ends, as the linger reads the rest away.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because some requests carry thousands of filler bytes.
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string plain = ExchangePlain(Both().plain_port, c.request);
    const tls_testing::TlsExchange tls = ExchangeOverTls(Both().tls_port, c.request);
    // Checks just the start of the plain answer, such as the 100 that precedes the final status.
    // What follows, including the answer to a second request on the connection, is covered by the
    // comparison with the TLS bytes below.
    EXPECT_EQ(plain.rfind(c.first_status_line, 0), 0u) << plain;
    ASSERT_TRUE(tls.handshake_done);
    EXPECT_EQ(tls.received, plain);
  }
}

TEST(TlsTest, OnlyTls12AndTls13AreSpoken) {
  ASSERT_TRUE(Both().certificate.ok());
  // The version is passed twice to hold the client to that one, and got.version confirms what was
  // agreed.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    const auto got = ExchangeOverTls(Both().tls_port, "", version, version);
    EXPECT_TRUE(got.handshake_done) << version;
    EXPECT_EQ(got.version, version);
  }
  for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    const auto got = ExchangeOverTls(Both().tls_port, "", version, version);
    EXPECT_FALSE(got.handshake_done) << version;
    // The server's alert, not a refusal by the client's own policy.
    EXPECT_EQ(ERR_GET_REASON(got.error), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
        << ERR_reason_error_string(got.error);
  }
}

TEST(TlsTest, PlainHttpToTheTlsPortReachesNoHandler) {
  ASSERT_TRUE(Both().certificate.ok());
  // Read after Both() has returned, since its start-up requests to /fast raise the count too.
  const int handled = g_handled.load();
  const std::string got = ExchangePlain(
      Both().tls_port, "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Some bytes may come back, such as a TLS alert, so the test rules out an HTTP answer rather
  // than asking for silence.
  EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << got;
  EXPECT_EQ(g_handled.load(), handled);
}

TEST(TlsTest, UnusableFilesAreRefusedWithTheirReason) {
  tls_testing::SelfSigned certificate;
  tls_testing::SelfSigned other;
  ASSERT_TRUE(certificate.ok() && other.ok());
  struct Case {
    std::string cert;
    std::string key;
    const char* message_part;
  };
  // Each case spoils one thing: a path with no file, a key in place of the certificate, a
  // certificate in place of the key, and a key from another pair.
  const Case cases[] = {
      {certificate.dir() + "/missing.pem", certificate.key_path(), "No such file"},
      {certificate.key_path(), certificate.key_path(), "no usable certificate"},
      {certificate.cert_path(), certificate.cert_path(), "no usable private key"},
      {certificate.cert_path(), other.key_path(), "does not belong"},
  };
  for (const Case& c : cases) {
    const auto context = MakeTlsContext(c.cert, c.key);
    // Must be an ASSERT, as error() may not be read from a result that holds a value.
    ASSERT_FALSE(context.has_value()) << c.message_part;
    EXPECT_NE(context.error().message.find(c.message_part), std::string::npos)
        << context.error().message;
  }
  // The same two files are accepted together, so the refusals above come from how they were
  // combined and not from the files themselves.
  EXPECT_TRUE(MakeTlsContext(certificate.cert_path(), certificate.key_path()).has_value());
}

}  // namespace
}  // namespace pm::http
