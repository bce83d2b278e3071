/*
 * Talks HTTP/1.1 to a server on the loopback address in two ways, with ParseOne as the parser for
 * both. Socket waits in poll and keeps surplus bytes for its next answer, while Loop drives many
 * non-blocking connections from one epoll set with at most one request outstanding on each. In
 * Loop, Open starts a connection, the connect event leads to Issue and Flush, and OnEvent reads,
 * parses and then issues again or closes. Loop's state and its callbacks stay on the thread that
 * calls Run, so it takes no locks.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <simdjson.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace pm::testing::load {
namespace {

using Clock = std::chrono::steady_clock;

// Folds only A to Z, so the result does not depend on the locale, and bytes outside ASCII must
// match exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Decodes a chunked body starting at raw[pos]; gives the position after it or
// 0 when incomplete, -1 when malformed.
long Dechunk(std::string_view raw, size_t pos, std::string& body) {
  for (;;) {
    const size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return 0;
    size_t size = 0;
    size_t i = pos;
    for (; i < eol; ++i) {
      const char ch = raw[i];
      int d = -1;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      // Anything after the digits is ignored, which skips a chunk extension: "1a;x=1" gives 1 * 16
      // + 10 = 26. A line with no leading digit leaves i at pos and is malformed.
      if (d < 0) break;
      size = size * 16 + static_cast<size_t>(d);
    }
    if (i == pos) return -1;
    pos = eol + 2;
    if (size == 0) {
      const size_t end = raw.find("\r\n", pos);  // no trailers expected
      return end == std::string_view::npos ? 0 : static_cast<long>(end + 2);
    }
    // The extra 2 is the line end after the data. Without it in the sum, pos could move past the
    // end of raw.
    if (raw.size() < pos + size + 2) return 0;
    body.append(raw.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

long ParseOne(std::string_view raw, Reply& out) {
  // A result of 0 can leave headers and part of a chunked body in out, so each attempt starts from
  // an empty Reply and reads raw from its first byte again.
  out = Reply{};
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // Five bytes are enough to rule out HTTP before the head is complete: "hello" gives -1, while
    // "HTT" may still grow into an answer and gives 0.
    return raw.size() >= 5 && !raw.starts_with("HTTP/") ? -1 : 0;
  }
  std::string_view head = raw.substr(0, head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200" is exactly 12 characters long, with the status digits at offsets 9 to 11.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return -1;
  out.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    // eol moves on before the line is examined, so the continue for a line without a colon still
    // makes progress. It becomes npos on the last header, because head stops short of the blank
    // line.
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  const size_t body_start = head_end + 4;
  // Tested before Content-Length, so chunked framing wins when an answer carries both headers.
  if (auto te = out.Header("transfer-encoding"); te && IEquals(*te, "chunked")) {
    return Dechunk(raw, body_start, out.body);
  }
  if (auto cl = out.Header("content-length")) {
    const size_t n = std::stoul(*cl);
    if (raw.size() < body_start + n) return 0;
    out.body = std::string(raw.substr(body_start, n));
    return static_cast<long>(body_start + n);
  }
  // These statuses carry no body. Without this case, the answers that follow in the same stream
  // would be taken as body.
  if (out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200)) {
    return static_cast<long>(body_start);
  }
  // Up to the close: everything that follows.
  out.body = std::string(raw.substr(body_start));
  return static_cast<long>(raw.size());
}

std::vector<Reply> ParseReplies(std::string_view raw) {
  std::vector<Reply> out;
  while (!raw.empty()) {
    Reply r;
    const long n = ParseOne(raw, r);
    // Zero has to stop the loop as well, since nothing would be removed from raw and the same
    // bytes would be parsed forever.
    if (n <= 0) break;
    out.push_back(std::move(r));
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

bool ValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

bool ValidJson(std::string_view s) {
  simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // the padding it requires.
  simdjson::padded_string padded(s);
  simdjson::dom::element doc;
  return parser.parse(padded).get(doc) == simdjson::SUCCESS;
}

Socket::~Socket() { Close(); }

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, assigning a socket to itself would close the descriptor and discard unread_
  // before the move.
  if (this != &o) {
    Close();
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    unread_ = std::move(o.unread_);
  }
  return *this;
}

bool Socket::Connect(uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool Socket::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process. A short send only shortens bytes, and the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Socket::ReadMore(Clock::time_point deadline, std::string& out) {
  while (fd_ >= 0) {
    // Computed anew on each turn, so interrupted polls do not extend the deadline. The cast
    // truncates, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

std::string Socket::ReadAll(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  while (ReadMore(deadline, out)) {
  }
  return out;
}

Reply Socket::ReadReply(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Parsing comes before reading because unread_ may already hold a whole answer from an earlier
  // receive, and the peer may send nothing more.
  do {
    Reply reply;
    const long used = ParseOne(unread_, reply);
    if (used > 0) {
      unread_.erase(0, static_cast<size_t>(used));
      return reply;
    }
    if (used < 0) break;
  } while (ReadMore(deadline, unread_));
  return {};
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  unread_.clear();
}

uint64_t RaiseFileLimit(uint64_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // A process may raise its soft limit up to the hard limit without special rights, so the request
  // is capped there. The limit is read back afterwards, which makes the result the one in force
  // even if the change was refused.
  const rlim_t target = std::min<rlim_t>(want, rl.rlim_max);
  if (rl.rlim_cur < target) {
    rl.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

int OpenFds(int pid) {
  std::error_code ec;
  int n = 0;
  // When asked about the calling process, the count includes the descriptor that the iterator
  // itself holds open.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

int64_t RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The offset 6 is the length of "VmRSS:". atoll skips the blanks after it and stops at the
    // unit.
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

namespace {

// One slot of Loop, which outlives the sockets it uses: id and n carry on across reconnects, while
// fd is -1 in between. The bytes of out from off onwards are still to be sent, and in gathers an
// answer until ParseOne accepts it.
struct Conn {
  int id = 0;
  int fd = -1;
  bool connecting = false;
  bool busy = false;
  std::string out;
  size_t off = 0;
  std::string in;
  LoadRequest req;
  Clock::time_point sent_at;
  uint64_t n = 0;
};

class Loop {
 public:
  explicit Loop(const LoadOptions& o) : o_(o), conns_(static_cast<size_t>(o.connections)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < o.connections; ++i) conns_[static_cast<size_t>(i)].id = i;
  }
  ~Loop() {
    for (auto& c : conns_) CloseConn(c);
    ::close(ep_);
  }

  LoadResult Run() {
    const auto start = Clock::now();
    const auto stop_at = start + o_.duration;
    const auto give_up = stop_at + o_.drain;
    for (auto& c : conns_) Open(c);
    epoll_event events[512];
    for (;;) {
      const auto now = Clock::now();
      stopping_ = now >= stop_at;
      // Only connections with a request outstanding survive this point, so the drain period waits
      // for answers and not for idle or connecting sockets.
      if (stopping_) {
        for (auto& c : conns_) {
          if (c.fd >= 0 && !c.busy) CloseConn(c);
        }
      }
      if (open_ == 0 && stopping_) break;
      if (now >= give_up) {
        for (auto& c : conns_) {
          if (c.busy) ++r_.timeouts;
          CloseConn(c);
        }
        break;
      }
      for (auto& c : conns_) {
        if (c.busy && now - c.sent_at > o_.request_timeout) {
          ++r_.timeouts;
          CloseConn(c);
          if (!stopping_) Open(c);
        } else if (c.fd < 0 && !stopping_ && now >= retry_at_) {
          Open(c);
        }
      }
      if (o_.tick) o_.tick();
      // The 50 ms limit brings the loop round to its stop, time-out and retry checks even when no
      // socket has an event.
      const int k = ::epoll_wait(ep_, events, 512, 50);
      for (int i = 0; i < k; ++i) {
        Conn& c = conns_[events[i].data.u32];
        if (c.fd < 0) continue;
        OnEvent(c, events[i].events);
      }
    }
    r_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return r_;
  }

 private:
  void Open(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
      ++r_.connect_errors;
      retry_at_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in addr = Loopback(o_.port);
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS is the normal result for a non-blocking connect. The outcome arrives later as an
    // event, and OnEvent reads it through SO_ERROR.
    if (rc != 0 && errno != EINPROGRESS) {
      ++r_.connect_errors;
      ::close(c.fd);
      c.fd = -1;
      retry_at_ = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    ++open_;
    r_.peak_open = std::max(r_.peak_open, open_);
    c.connecting = true;
    // Bytes left from the slot's previous connection would otherwise be parsed as the start of the
    // new one's answer.
    c.in.clear();
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(c.id);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void CloseConn(Conn& c) {
    // Makes a second call harmless and keeps open_ in step with the increment in Open, on which
    // the end of Run depends.
    if (c.fd < 0) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.busy = false;
    c.connecting = false;
    --open_;
  }

  // The epoll set is level-triggered, so EPOLLOUT is asked for only while bytes wait to be sent.
  // Left on, it would wake the loop at once for each writable socket.
  void Interest(Conn& c, bool want_out) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<uint32_t>(c.id);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Issue(Conn& c) {
    // n is not reset on reconnect, so a pair of id and n is passed to next only once: if slot 3
    // breaks after request 5, it goes on with 6.
    c.req = o_.next(c.id, c.n++);
    c.out = c.req.bytes;
    c.off = 0;
    c.busy = true;
    c.sent_at = Clock::now();
    ++r_.sent;
    Flush(c);
  }

  void Flush(Conn& c) {
    while (c.off < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.off, c.out.size() - c.off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Interest(c, true);
        return;
      }
      if (n <= 0) return Broken(c);
      c.off += static_cast<size_t>(n);
    }
    Interest(c, false);
  }

  void Broken(Conn& c) {
    // busy must be read before CloseConn clears it. The slot is not reopened here; the scan in Run
    // does that once retry_at_ has passed.
    if (c.busy) ++r_.closed_early;
    CloseConn(c);
    if (!stopping_) retry_at_ = Clock::now() + std::chrono::milliseconds(20);
  }

  void OnEvent(Conn& c, uint32_t ev) {
    if (c.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++r_.connect_errors;
        CloseConn(c);
        retry_at_ = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      if (!(ev & EPOLLOUT)) return;
      c.connecting = false;
      if (stopping_) return CloseConn(c);
      Issue(c);
      return;
    }
    if (ev & EPOLLOUT) {
      Flush(c);
      // Flush may have closed the connection through Broken, and fd must not be used after that.
      if (c.fd < 0) return;
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[65536];
      bool eof = false;
      for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The end of the stream is only noted here, so that an answer arriving together with the
        // close is still parsed and counted before Broken runs.
        eof = true;
        break;
      }
      while (c.busy && !c.in.empty()) {
        Reply reply;
        const long used = ParseOne(c.in, reply);
        if (used == 0) break;
        if (used < 0) {
          ++r_.bad_responses;
          return Broken(c);
        }
        c.in.erase(0, static_cast<size_t>(used));
        // Cleared before the connection can be closed below, so an answered request is not also
        // counted as closed early.
        c.busy = false;
        ++r_.answered;
        if (o_.on_reply) {
          o_.on_reply(c.req, reply,
                      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent_at));
        }
        const bool server_closes = IEquals(reply.Header("connection").value_or(""), "close");
        if (stopping_ || server_closes) {
          CloseConn(c);
          if (server_closes && !stopping_) Open(c);
          return;
        }
        Issue(c);
        if (c.fd < 0) return;
      }
      if (eof) Broken(c);
    }
  }

  // Held by reference, so the options must outlive the Loop. RunLoad ensures this by finishing the
  // run before it returns.
  const LoadOptions& o_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  int open_ = 0;
  bool stopping_ = false;
  Clock::time_point retry_at_{};
  LoadResult r_;
};

}  // namespace

LoadResult RunLoad(const LoadOptions& options) {
  Loop loop(options);
  return loop.Run();
}

}  // namespace pm::testing::load
