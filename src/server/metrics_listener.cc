#include "server/metrics_listener.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

#include "http/http_server.h"
#include "http/recovery.h"
#include "server/start.h"

namespace pm::server {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Readiness probes that arrive while a check runs take that check's result
// instead of dialling as well: the database sees one probe connection at a
// time, however many probes come.
class SharedReadiness {
 public:
  explicit SharedReadiness(const db::ReadinessCheck& check) : check_(check) {}

  // The caller that finds running_ empty becomes the checker and pings; the others copy its future
  // and wait in get(). The ping runs outside the lock, so that later probes can join meanwhile.
  bool Ready() {
    std::promise<bool> mine;
    std::shared_future<bool> result;
    bool checks = false;
    {
      MutexLock lock(mu_);
      if (!running_) {
        running_ = mine.get_future().share();
        checks = true;
      }
      result = *running_;
    }
    if (checks) {
      const bool ready = check_.Ping(kReadyPingLimit).has_value();
      {
        // running_ is cleared before the result is published, so a probe that comes after
        // publication starts its own check instead of taking an old answer. Waiting probes hold
        // copies of the future, which keep its state alive.
        MutexLock lock(mu_);
        running_.reset();
      }
      mine.set_value(ready);
    }
    return result.get();
  }

 private:

  const db::ReadinessCheck& check_;
  Mutex mu_;
  std::optional<std::shared_future<bool>> running_ GUARDED_BY(mu_);
};

}  // namespace

Result<ListenAddress> ParseMetricsAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return InvalidArgumentError("want [IPv6 address]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    // A second colon is refused, so an unbracketed "::1:80" is not split at its first colon.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return InvalidArgumentError("want IPv4 address:port or [IPv6 address]:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != text.starts_with('[')) {
    return InvalidArgumentError("\"" + std::string(host) + "\" is not an IP address");
  }
  unsigned number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" is
  // refused. The range test keeps the later cast to uint16_t exact.
  if (port.empty() || parsed != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return InvalidArgumentError("the port must be a number from 1 to 65535");
  }
  if (number == kPort) return InvalidArgumentError("the port is the public port");
  return ListenAddress{ip.to_string(), static_cast<uint16_t>(number)};
}

http::Router BuildMetricsRouter(const metrics::Metrics& m, const db::ReadinessCheck& check,
                                output::LineSink& err) {
  http::Router router;
  router.Use(http::MakeRecoveryStage(err));
  router.Add("GET", "/metrics", [&m](http::Context& c) {
    c.Text(200, metrics::kTextContentType, m.Text());
  });
  router.Add("GET", "/healthz", [](http::Context& c) { c.Text(200, kPlainText, "ok\n"); });
  // One instance serves all requests to /readyz, because probes can share a check only through the
  // same object.
  auto readiness = std::make_shared<SharedReadiness>(check);
  router.Add("GET", "/readyz", [readiness](http::Context& c) {
    if (!readiness->Ready()) {
      c.Text(503, kPlainText, "database unavailable\n");
      return;
    }
    c.Text(200, kPlainText, "ok\n");
  });
  return router;
}

Status StartMetricsListener(const ListenAddress& address, db::ReadinessCheck check) {
  auto listening = std::make_shared<std::promise<Status>>();
  std::future<Status> started = listening->get_future();
  std::thread([address, check = std::move(check), listening] {
    const http::Router router =
        BuildMetricsRouter(metrics::Process(), check, output::Stderr());
    http::ServerOptions options;
    // Scrapes and probes are few. Probes that wait for a readiness check
    // (up to about 2 s) hold a worker each; the others leave room for
    // /healthz and /metrics meanwhile.
    options.io_threads = 1;
    options.worker_threads = 4;
    // Its routes take no body, and what it holds stays apart from (and far
    // below) the public port's budget.
    options.max_body_bytes = 1024;
    options.max_header_bytes = 64 * 1024;
    options.memory_budget_bytes = 8 << 20;
    // Few places, and a probe's request comes whole at once: a connection
    // that stalls or idles gives its place back soon.
    options.max_connections = kMetricsConnections;
    options.body_timeout = std::chrono::seconds(5);
    options.idle_timeout = std::chrono::seconds(10);
    options.address = address.ip;
    bool told = false;
    options.on_listening = [&] {
      told = true;
      listening->set_value({});
    };
    Status served = http::Serve(router, address.port, options);
    if (!told) {
      listening->set_value(served ? UnavailableError("the listener stopped") : served);
      return;
    }
    output::Stderr().Write("metrics listener stopped: " +
                           (served ? std::string("no error") : served.error().message) + "\n");
  }).detach();
  return started.get();
}

}  // namespace pm::server
