// HttpServer: the socket side. A few I/O threads accept connections and read
// and write HTTP/1.1 messages with Boost.Beast, one Session per connection and
// one request at a time per connection. Requests that may touch the database
// run on a worker pool, so a blocking driver call never stalls other
// connections; requests that cannot (no route, CORS preflight) are answered on
// the I/O thread directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "http/memory_budget.h"
#include "http/router.h"
#include "metrics/metrics.h"

namespace pm::http {

struct ServerOptions {
  int io_threads = 2;
  int worker_threads = 32;
  // Largest accepted request body: MongoDB's document limit.
  uint64_t max_body_bytes = 16 * 1024 * 1024;
  uint32_t max_header_bytes = 1024 * 1024;
  // What requests in flight may make the service hold: bodies (three times
  // their size, for the parsed value), and answers from when they are built
  // until the socket has taken them. Beyond it requests get 503.
  uint64_t memory_budget_bytes = MemoryBudget::kDefaultLimit;
  // A connection whose client has taken no byte of a pending answer for this
  // long is closed (nginx's send_timeout). Idle connections have no time-out.
  std::chrono::milliseconds send_timeout{60'000};
  // Descriptors kept free for the database pool and the process's own files:
  // beyond (open-file limit - this) connections, no more are accepted until
  // some close.
  int reserved_descriptors = 128;
  // The IP address to listen on; "" for every address of the host.
  std::string address;
  // Where open connections and the transport's own refusals are counted;
  // null: nowhere.
  metrics::Metrics* metrics = nullptr;
  // Called once the socket listens, before the first connection is accepted.
  std::function<void()> on_listening;
};

// Listens on port (of options.address) and serves until the listener fails;
// gives the failure, at once when the socket cannot listen. router must
// outlive the call.
[[nodiscard]] Status Serve(const Router& router, uint16_t port, const ServerOptions& options);

}  // namespace pm::http
