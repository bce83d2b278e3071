// What the harness's own files share (harness*.cc); tests use harness.h.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness.h"

namespace pm::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFerretDbReady{30'000};
constexpr milliseconds kPostgresReady{60'000};
constexpr milliseconds kPostgresStopGrace{10'000};
constexpr milliseconds kFerretDbStopGrace{5'000};
constexpr milliseconds kServerReady{20'000};
constexpr milliseconds kHttpTimeout{90'000};
constexpr milliseconds kPoll{20};
constexpr std::string_view kListeningLine = "Server running at :22132";

// A description of errno value `err`.
std::string ErrnoText(int err);

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Time left until `deadline`, never negative.
milliseconds Remaining(Clock::time_point deadline);

// A fresh directory "$TMPDIR/<prefix>XXXXXX" (TMPDIR defaults to /tmp), or
// nullopt with a recorded failure.
std::optional<std::string> MakeTempDir(std::string_view prefix);

// $NAME when it is set and not empty, else `fallback`.
std::string EnvOr(const char* name, std::string_view fallback);

// mongoc_init once per process, with the driver's log filtered.
void EnsureMongocInit();

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};

// Stop the shared processes at the end of the binary's tests: the service
// (harness_service.cc), then the PostgreSQL cluster (harness_postgres.cc).
void StopSharedService();
void StopSharedPostgres();

}  // namespace pm::testing
