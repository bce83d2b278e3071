// The harness's HTTP client and RawExchange, against a small server inside
// the test.
#include <gtest/gtest-spi.h>

#include "harness_test_util.h"

namespace pm::testing {
namespace {

// A one-connection HTTP server inside the test: it reads one request, writes
// the canned answer in the given pieces (a short pause between them), then
// keeps the connection open for `hold` (or until destroyed) and closes it.

class CannedServer {
 public:
  CannedServer(std::vector<std::string> pieces, std::chrono::milliseconds hold)
      : pieces_(std::move(pieces)), hold_(hold) {
    listener_ = ListenLoopback(0, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  uint16_t port() const { return port_; }
  // The request as received (waits for it).
  std::string Request() {
    if (!request_) request_ = request_future_.get();
    return *request_;
  }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (listener_ < 0 || ::poll(&p, 1, 10'000) <= 0) {
      request_promise_.set_value("");
      return;
    }
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    request_promise_.set_value(c < 0 ? "" : ReadRequest(c));
    if (c < 0) return;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      (void)!::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, hold_, [this] { return stop_; });
    ::close(c);
  }

  std::vector<std::string> pieces_;
  std::chrono::milliseconds hold_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::promise<std::string> request_promise_;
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
  int fd = ListenLoopback(0, &port);
  ::close(fd);
  return port;
}

// EXPECT_NONFATAL_FAILURE may only use globals in its statement.
uint16_t g_port = 0;
HttpResponse g_response;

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
  EXPECT_LT(Clock::now() - start, 3s);

  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("X-TWICE"), "first");
  EXPECT_EQ(r.Header("Vary"), std::nullopt);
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
  EXPECT_EQ(r.body, "Wikipedia in \r\n\r\nchunks.");
}

TEST(HttpClient, ReadsACloseDelimitedBody) {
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
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 3s);
}

}  // namespace
}  // namespace pm::testing
