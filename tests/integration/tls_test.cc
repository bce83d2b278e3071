// The service with PM_TLS_CERT and PM_TLS_KEY: HTTPS on its port with the
// answers of plain HTTP, and a start-up refusal for settings it cannot use.
#include <signal.h>

#include <chrono>
#include <string>

#include "../http/tls_testing.h"
#include "../load/client.h"
#include "harness.h"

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
