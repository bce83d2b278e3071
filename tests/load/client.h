// A small HTTP/1.1 client for hostile-input, load and fault tests: a blocking
// socket for hand-made byte streams, a parser for the answers, validators for
// what comes back, and an epoll-driven load generator that keeps many
// keep-alive connections busy for a bounded time and then stops by itself.
// Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::testing::load {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared case-insensitively.
  std::optional<std::string> Header(std::string_view name) const;
};

// Splits a byte stream into the HTTP responses it holds (bodies by
// Content-Length, chunked, or up to the end). Stops at the first incomplete
// or unreadable response.
std::vector<Reply> ParseReplies(std::string_view raw);

// Parses one complete response from the start of raw; gives its length in
// bytes, 0 when raw holds no complete response yet, -1 when it is not HTTP.
long ParseOne(std::string_view raw, Reply& out);

bool ValidUtf8(std::string_view s);
bool ValidJson(std::string_view s);

// A blocking loopback TCP socket. Movable; closes on destruction.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), unread_(std::move(o.unread_)) {}
  Socket& operator=(Socket&& o) noexcept;

  bool Connect(uint16_t port);
  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads until the peer closes or timeout passes.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // The next answer, keeping the bytes that follow it for the next call;
  // status 0 when the connection ends (or resets), the bytes are no answer,
  // or timeout passes first.
  Reply ReadReply(std::chrono::milliseconds timeout);
  void Close();

 private:
  // Appends what arrives before deadline; false when nothing more will (the
  // peer closed or reset, or the deadline passed).
  bool ReadMore(std::chrono::steady_clock::time_point deadline, std::string& out);

  int fd_ = -1;
  std::string unread_;
};

// Raises the soft limit of open files to the hard limit (at most `want`).
// Gives the new soft limit.
uint64_t RaiseFileLimit(uint64_t want);

// The number of open descriptors and the resident set size of a process.
int OpenFds(int pid);
int64_t RssKiB(int pid);

// One request of a load: the bytes to send (keep-alive) and a tag the caller
// uses to judge the answer.
struct LoadRequest {
  std::string bytes;
  int kind = 0;
};

struct LoadOptions {
  uint16_t port = 0;
  int connections = 100;
  std::chrono::milliseconds duration{10000};
  // An answer not complete within this time counts as a time-out; the
  // connection is dropped and, before the end, opened again.
  std::chrono::milliseconds request_timeout{120000};
  // After `duration`, how long answers still outstanding are waited for.
  std::chrono::milliseconds drain{150000};
  // Makes the next request of connection `conn` (its `n`-th).
  std::function<LoadRequest(int conn, uint64_t n)> next;
  // Called for every complete answer, with the time it took.
  std::function<void(const LoadRequest&, const Reply&, std::chrono::microseconds)> on_reply;
  // Called once per loop turn (about every 100 ms at the least).
  std::function<void()> tick;
};

struct LoadResult {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t timeouts = 0;        // no complete answer within request_timeout
  uint64_t closed_early = 0;    // the peer closed with a request outstanding
  uint64_t connect_errors = 0;
  uint64_t bad_responses = 0;   // bytes that are not HTTP
  int peak_open = 0;            // most connections open at once
  std::chrono::milliseconds elapsed{0};
};

// Runs the load on one thread with epoll; returns when every connection is
// closed: after `duration` plus at most `drain`.
LoadResult RunLoad(const LoadOptions& options);

}  // namespace pm::testing::load
