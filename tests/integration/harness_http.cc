/*
 * A small HTTP/1.1 client over loopback TCP for the tests, built directly on non-blocking sockets.
 * Http builds a request, sends it through Connection, then lets ResponseReader cut the answer into
 * lines and counted bytes for ParseHead and ReadChunked. One deadline is fixed at the start of a
 * call and passed down to each poll, so slow steps share a single time budget. Errors travel up as
 * text until Http records them as a test failure; RawExchange skips the parsing and gives back the
 * bytes as they came.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "harness.h"
#include "harness_internal.h"

namespace pm::testing {
namespace {

// Capped at 1,000,000 ms, so the cast to int cannot overflow. A passed deadline gives 0, which
// makes poll look once without waiting.
int PollMs(Clock::time_point deadline) {
  auto left = Remaining(deadline).count();
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A non-blocking TCP connection to 127.0.0.1 with deadline-bound operations.
class Connection {
 public:
  // Connects; on failure gives false and sets `error`.
  bool Connect(uint16_t port, Clock::time_point deadline, std::string& error) {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd_.get() < 0) {
      error = "socket: " + ErrnoText(errno);
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(errno);
      return false;
    }
    // The socket turns writable when the connection attempt ends, whether it worked or not;
    // SO_ERROR below tells which.
    pollfd p{fd_.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, PollMs(deadline));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": timed out";
      return false;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(soerr);
      return false;
    }
    return true;
  }

  bool SendAll(std::string_view bytes, Clock::time_point deadline, std::string& error) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could
      // end the test process. A partial send of 4 out of 10 bytes leaves 6 for the next round.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(POLLOUT, deadline)) {
          error = "send: timed out";
          return false;
        }
        continue;
      }
      error = "send: " + ErrnoText(errno);
      return false;
    }
    return true;
  }

  // Appends what arrives to `out`. Gives the number of bytes read, 0 at the
  // end of the stream, -1 on error or time-out (`error` set).
  ssize_t Receive(std::string& out, Clock::time_point deadline, std::string& error) {
    char buf[16384];
    for (;;) {
      // Reads before it polls, so bytes that have already arrived are taken even when the deadline
      // has passed.
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(POLLIN, deadline)) {
          error = "timed out waiting for the answer";
          return -1;
        }
        continue;
      }
      error = "recv: " + ErrnoText(errno);
      return -1;
    }
  }

 private:
  bool WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_.get(), events, 0};
      int r = ::poll(&p, 1, PollMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      // Also true when poll reports an error or hang-up: the next send or recv then gives the real
      // cause.
      return r > 0;
    }
  }

  Fd fd_;
};

}  // namespace

// True means only that the TCP connection was made within 1 s; a server may listen and still not
// answer, which is why Launch also pings.
bool CanConnect(uint16_t port) {
  Connection c;
  std::string error;
  return c.Connect(port, Clock::now() + milliseconds(1000), error);
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Reads an HTTP/1.1 response from a connection, buffering what arrives.
class ResponseReader {
 public:
  ResponseReader(Connection& c, Clock::time_point deadline) : c_(c), deadline_(deadline) {}

  // One line without its CRLF (a bare LF is taken too).
  bool Line(std::string& line) {
    for (;;) {
      // With "A\r\nB" buffered this gives "A" and sets pos_ to 3; "B" stays for the next read, be
      // it a line or body bytes.
      size_t eol = buf_.find('\n', pos_);
      if (eol != std::string::npos) {
        line.assign(buf_, pos_, eol - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = eol + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool Exactly(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  bool ToEnd(std::string& out) {
    for (;;) {
      std::string err;
      ssize_t n = c_.Receive(buf_, deadline_, err);
      // Here the end of the stream is the end of the body, whereas Fill treats it as an answer cut
      // short.
      if (n == 0) break;
      if (n < 0) {
        error = err;
        return false;
      }
    }
    out.append(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
    return true;
  }

  std::string error;

 private:
  bool Fill() {
    std::string err;
    ssize_t n = c_.Receive(buf_, deadline_, err);
    if (n > 0) return true;
    error = n == 0 ? "connection closed before the answer was complete" : err;
    return false;
  }

  Connection& c_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t pos_ = 0;
};

bool ParseHead(ResponseReader& r, HttpResponse& resp, std::string& error) {
  std::string line;
  if (!r.Line(line)) {
    error = r.error;
    return false;
  }
  // "HTTP/1.1 200 OK"
  if (!line.starts_with("HTTP/") || line.find(' ') == std::string::npos) {
    error = "not an HTTP status line: " + line;
    return false;
  }
  std::string_view rest = std::string_view(line).substr(line.find(' ') + 1);
  int status = 0;
  size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    status = status * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits != 3) {
    error = "bad status code in: " + line;
    return false;
  }
  resp.status = status;
  // Http calls this again after an interim answer, whose headers must not mix with the final ones.
  resp.headers.clear();
  for (;;) {
    if (!r.Line(line)) {
      error = r.error;
      return false;
    }
    if (line.empty()) return true;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      error = "bad header line: " + line;
      return false;
    }
    resp.headers.emplace_back(line.substr(0, colon),
                              std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

bool ReadChunked(ResponseReader& r, std::string& body, std::string& error) {
  std::string line;
  for (;;) {
    if (!r.Line(line)) {
      error = r.error;
      return false;
    }
    // A chunk extension after the semicolon is ignored: "1a;x=y" gives "1a", that is 1 * 16 + 10 =
    // 26 bytes.
    std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
    size_t size = 0;
    if (size_text.empty()) {
      error = "empty chunk size line";
      return false;
    }
    for (char c : size_text) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) {
        error = "bad chunk size: " + line;
        return false;
      }
      size = size * 16 + static_cast<size_t>(v);
    }
    if (size == 0) break;
    // The extra Line takes the line end after the chunk's data; left in place, it would be read as
    // an empty size line and fail.
    if (!r.Exactly(size, body) || !r.Line(line)) {
      error = r.error;
      return false;
    }
  }
  // Trailers, up to the empty line.
  do {
    if (!r.Line(line)) {
      error = r.error;
      return false;
    }
  } while (!line.empty());
  return true;
}

}  // namespace

HttpResponse Http(std::string_view method, std::string_view target, EnvList headers,
                  std::string_view body, uint16_t port) {
  HttpResponse resp;
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
  };
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // A default header is added only if the caller gave none of that name, in any letter case, so
  // tests can send their own values.
  if (!has("Host")) request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [k, v] : headers) request.append(k).append(": ").append(v).append("\r\n");
  if (!has("Content-Length") && (!body.empty() || method == "POST" || method == "PUT"))
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Asks the server to close after answering, which ToEnd needs to find the end of a body without
  // a length.
  if (!has("Connection")) request.append("Connection: close\r\n");
  request.append("\r\n").append(body);

  auto fail = [&](std::string error) {
    resp.status = 0;
    resp.error = std::move(error);
    ADD_FAILURE() << "HTTP " << method << " " << target << " on port " << port << ": "
                  << resp.error;
    return resp;
  };

  const auto deadline = Clock::now() + kHttpTimeout;
  Connection c;
  std::string error;
  if (!c.Connect(port, deadline, error)) return fail(error);
  if (!c.SendAll(request, deadline, error)) return fail(error);

  ResponseReader reader(c, deadline);
  // Interim answers such as 100 are read and dropped. 101 ends the loop because the connection
  // changes protocol and no further HTTP/1.1 answer need follow.
  do {
    if (!ParseHead(reader, resp, error)) return fail(error);
  } while (resp.status >= 100 && resp.status < 200 && resp.status != 101);

  // These answers have no body whatever their headers say: a HEAD answer may carry Content-Length:
  // 5, and waiting for 5 bytes would fail.
  if (method == "HEAD" || resp.status == 204 || resp.status == 304 ||
      (resp.status >= 100 && resp.status < 200))
    return resp;
  auto te = resp.Header("Transfer-Encoding");
  // Chunked coding goes before Content-Length, as HTTP/1.1 demands when both are present.
  if (te && Lower(*te).find("chunked") != std::string::npos) {
    if (!ReadChunked(reader, resp.body, error)) return fail(error);
    return resp;
  }
  if (auto cl = resp.Header("Content-Length")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
    if (cl->empty() || *end != '\0') return fail("bad Content-Length: " + *cl);
    if (!reader.Exactly(static_cast<size_t>(n), resp.body)) return fail(reader.error);
    return resp;
  }
  if (!reader.ToEnd(resp.body)) return fail(reader.error);
  return resp;
}

std::string RawExchange(std::string_view bytes, milliseconds timeout, uint16_t port) {
  const auto deadline = Clock::now() + timeout;
  Connection c;
  std::string error;
  if (!c.Connect(port, deadline, error)) {
    ADD_FAILURE() << "RawExchange: " << error;
    return "";
  }
  // A peer that closes early may refuse part of the bytes; what it answered
  // is still read.
  (void)c.SendAll(bytes, deadline, error);
  std::string got;
  // Stops alike at the end of the stream, an error or the deadline, none of them recorded as a
  // test failure, so a peer that keeps the connection open costs the whole timeout.
  while (c.Receive(got, deadline, error) > 0) {
  }
  return got;
}

}  // namespace pm::testing
