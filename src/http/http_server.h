// HttpServer: the socket side. A few I/O threads accept connections and read
// and write HTTP/1.1 messages with Boost.Beast, one Session per connection and
// one request at a time per connection. Requests that may touch the database
// run on a worker pool, so a blocking driver call never stalls other
// connections; requests that cannot (no route, CORS preflight) are answered on
// the I/O thread directly.
//
// Over TLS (a TlsContext in the options) every connection starts with a
// handshake and is served by the same session code as plain HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/memory_budget.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "http/tls.h"

namespace pm::http {

struct ServerOptions {
  int io_threads = 2;
  int worker_threads = 32;
  // Largest accepted request body: MongoDB's document limit.
  uint64_t max_body_bytes = 16 * 1024 * 1024;
  uint32_t max_header_bytes = 1024 * 1024;
  // Beyond this many fields a header is refused (431), however small each.
  size_t max_header_fields = 100;
  // What requests in flight may make the service hold: headers and bodies as
  // they are read (bodies three times their size, for the parsed value), and
  // answers from when they are built until the socket has taken them. Beyond
  // it requests get 503.
  uint64_t memory_budget_bytes = MemoryBudget::kDefaultLimit;
  // A connection whose client has taken no byte of a pending answer for this
  // long is closed (nginx's send_timeout).
  std::chrono::milliseconds send_timeout{60'000};
  // A connection whose request (its header after the first byte, or its
  // body) or TLS handshake brings nothing for this long is closed without an
  // answer (nginx's client_body_timeout).
  std::chrono::milliseconds body_timeout{60'000};
  // A connection that waits this long for the first byte of a request (a
  // new one, or kept alive after an answer) is closed (nginx's
  // keepalive_timeout).
  std::chrono::milliseconds idle_timeout{75'000};
  // Descriptors kept free for the database pool and the process's own files:
  // beyond (open-file limit - this) connections, no more are accepted until
  // some close; while a client waits for a place, the connection that has
  // waited longest for a request is closed to give it one.
  int reserved_descriptors = 128;
  // Set: at most this many connections open at once, and fewer when the
  // descriptor limit less the reserve is lower (a listener's own small
  // share, as the metrics listener's); 0: that limit alone.
  size_t max_connections = 0;
  // The IP address to listen on; "" for every address of the host.
  std::string address;
  // Where open connections and the transport's own refusals are counted;
  // null: nowhere.
  metrics::Metrics* metrics = nullptr;
  // Called once the socket listens, before the first connection is accepted.
  std::function<void()> on_listening;
  // Set: HTTPS on the port, every connection made from this context.
  std::shared_ptr<TlsContext> tls;
  // How serving stops on a signal; no signals: only when the listener fails.
  struct Stop {
    // Caught on the first I/O thread while serving (not in a raw handler).
    std::vector<int> signals;
    // The first signal stops accepting, closes idle connections and lets the
    // requests under way finish, for at most this long.
    std::chrono::milliseconds drain_time{10'000};
    // On the first signal, before anything else stops.
    std::function<void(int signal)> on_signal;
    // When serving has stopped: every connection closed, the drain time
    // passed, or a second signal came. Called on an I/O thread while the
    // requests that were cut off may still run on workers (and refer to the
    // router), so a process that wants to leave without waiting for them
    // leaves from here. When it returns, Serve waits for them and returns.
    struct Report {
      int signal = 0;
      bool second_signal = false;  // a second signal cut the drain short
      size_t connections_cut_off = 0;  // still open when serving stopped
    };
    std::function<void(const Report&)> on_stopped;
  } stop;
};

// Listens on port (of options.address) and serves until a stop signal (gives
// success once serving has stopped) or until the listener fails (gives the
// failure, at once when the socket cannot listen). router must outlive the
// call.
[[nodiscard]] Status Serve(const Router& router, uint16_t port, const ServerOptions& options);

}  // namespace pm::http
