// pm-direct-tool's HTTP commands: idle keep-alive connections held open, and
// sequential GETs timed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "direct_tool.h"

namespace pm::bench {
namespace {

// Gives a connected socket that the caller must close, or -1 with nothing left open.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Sends small requests at once instead of letting the kernel hold them back to merge them, which
  // would distort the latencies.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take just part of the data: of 100 bytes with 60 taken, the loop goes on with the last
// 40. MSG_NOSIGNAL turns a closed peer into an error return instead of a signal that would end the
// process.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response with a Content-Length body; gives the status, 0 on failure.
int ReadResponse(int fd, std::string& buf, size_t* body_size) {
  // Bytes read past the previous response are dropped here, so a request must not be sent before
  // the last answer is read.
  buf.clear();
  char tmp[65536];
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
    // Searches the whole buffer, as the blank line may be split between two reads.
    header_end = buf.find("\r\n\r\n");
  }
  size_t len = 0;
  // Header names may come in any case. Cutting at the header's end keeps text in the body from
  // matching.
  std::string lower = buf.substr(0, header_end);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (auto p = lower.find("content-length:"); p != std::string::npos) {
    // 15 is the length of "content-length:". Without that header the body counts as empty.
    len = static_cast<size_t>(std::atoll(lower.c_str() + p + 15));
  }
  // With the header ending at 120 and a body of 50 bytes, 174 bytes are needed, 4 of them the
  // blank line.
  const size_t want = header_end + 4 + len;
  while (buf.size() < want) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  if (body_size != nullptr) *body_size = len;
  // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12.
  if (buf.size() < 12) return 0;
  return std::atoi(buf.c_str() + 9);
}

}  // namespace

// One request is answered on each connection before it goes idle, so the server has really served
// it and not merely accepted it.
int CmdHold(const Args& a) {
  const int port = static_cast<int>(a.Int("port", 22132));
  const int conns = static_cast<int>(a.Int("conns", 1000));
  const double seconds = a.Double("seconds", 5);
  const std::string path = a.Get("path", "/nothing");
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  int ok = 0;
  std::string buf;
  for (int i = 0; i < conns; ++i) {
    int fd = Connect(port);
    // Connections that fail are skipped, so held can be below conns; one that opens but gets no
    // answer is still held.
    if (fd < 0) continue;
    fds.push_back(fd);
    if (SendAll(fd, req) && ReadResponse(fd, buf, nullptr) > 0) ++ok;
  }
  std::printf("held=%d answered=%d\n", static_cast<int>(fds.size()), ok);
  // Lets a reader on a pipe see the line while the connections are still open.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (int fd : fds) close(fd);
  return 0;
}

int CmdHttp(const Args& a) {
  const int port = static_cast<int>(a.Int("port", 22132));
  const std::string path = a.Get("path", "/");
  const long long count = a.Int("count", 3);
  const double duration = a.Double("duration", 0);  // stop earlier once passed
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = Connect(port);
  if (fd < 0) Die("cannot connect to port " + std::to_string(port));
  Stats s;
  std::string buf;
  int last_status = 0;
  size_t body = 0;
  const auto start = Clock::now();
  for (long long k = 0; k < count; ++k) {
    // The duration is checked between requests and never before the first, so a slow request is
    // not cut short and at least one is timed if count is positive.
    if (duration > 0 && k > 0 &&
        std::chrono::duration<double>(Clock::now() - start).count() >= duration) {
      break;
    }
    const auto t0 = Clock::now();
    if (!SendAll(fd, req)) Die("send failed");
    last_status = ReadResponse(fd, buf, &body);
    if (last_status == 0) Die("no answer");
    s.lat_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Redirects count as errors too, and their latency is kept.
    if (last_status >= 300) ++s.errors;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  // No newline, because Report finishes the same line.
  std::printf("status=%d body_bytes=%zu ", last_status, body);
  Report("http", s, secs);
  return 0;
}

}  // namespace pm::bench
