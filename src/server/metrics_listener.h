// The metrics listener: a second listener of the service's own transport, on
// an address of its own (PM_METRICS_ADDR), never on the public port, with a
// route table of its own:
//   GET /metrics  the metrics in Prometheus's text format (metrics/metrics.h)
//   GET /healthz  200: the process serves
//   GET /readyz   200 when the database answers a ping within 1 s, else 503
// Its requests are neither logged nor counted in the request metrics, so
// scrapes and probes do not drown the request log or the service's series.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/connect.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "output/line_sink.h"

namespace pm::server {

inline constexpr std::string_view kDefaultMetricsAddress = "127.0.0.1:22133";
// The metrics listener's own places: connections beyond them wait for one
// (taking the longest-idle one's), and the public port keeps these free of
// its own share, so that the two together stay within one descriptor
// reserve and probes never wait for the public port's clients.
inline constexpr size_t kMetricsConnections = 32;
// How long the readiness probe waits for the database's answer.
inline constexpr std::chrono::milliseconds kReadyPingLimit{1000};

struct ListenAddress {
  std::string ip;  // an IPv4 or IPv6 address, without brackets
  uint16_t port = 0;
};

// "IPv4:port" or "[IPv6]:port" with a port from 1 to 65535 that is not the
// public port. Host names are refused: the address to bind must be exact.
[[nodiscard]] Result<ListenAddress> ParseMetricsAddress(std::string_view text);

// The listener's route table; m and check must outlive the router. err takes
// the reports of the recovery stage.
http::Router BuildMetricsRouter(const metrics::Metrics& m, const db::ReadinessCheck& check,
                                output::LineSink& err);

// Serves the process's metrics on address from a thread of its own, and
// returns once the socket listens, or with the reason it cannot. A failure
// of the listener later writes one line to standard error; the public port
// goes on serving.
[[nodiscard]] Status StartMetricsListener(const ListenAddress& address, db::ReadinessCheck check);

}  // namespace pm::server
