/*
 * Scrapes the server's metrics text, polls it until a series reaches the state a test waits for,
 * and opens raw loopback connections that a test can leave idle or feed part of a request.
 */
#include "metrics_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pm::testing {

using namespace std::chrono_literals;

std::string ScrapeMetrics(uint16_t port) {
  const HttpResponse r = Http("GET", "/metrics", {}, {}, port);
  EXPECT_EQ(r.status, 200) << r.error;
  return r.body;
}

// Gives the last value seen even when the 10 seconds run out, so the caller must still compare the
// result.
double WaitForSample(const std::string& series, const std::function<bool(double)>& done) {
  double seen = -1;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    seen = MetricSample(ScrapeMetrics(), series);
    if (done(seen)) break;
  }
  return seen;
}

double WaitForSample(const std::string& series, double value) {
  return WaitForSample(series, [value](double seen) { return seen == value; });
}

std::vector<std::string> SamplesOf(const std::string& text, const std::string& name) {
  std::vector<std::string> samples;
  for (const std::string& line : Lines(text)) {
    // The brace keeps out longer names with the same beginning, and also samples without labels.
    if (line.starts_with(name + "{")) samples.push_back(line);
  }
  return samples;
}

IdleConnection::IdleConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure is only recorded here; Send then returns false.
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

IdleConnection::~IdleConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool IdleConnection::Send(std::string_view bytes) {
  while (connected_ && !bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return connected_;
}

}  // namespace pm::testing
