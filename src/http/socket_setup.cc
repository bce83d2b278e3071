/*
 * Opens the listening socket, turns a connected socket's peer into text, and adjusts two
 * process-wide settings. Listen works with error codes and gives the first one that stops it as an
 * unavailable error, so a caller gets either an acceptor already listening or a reason.
 */
#include "http/socket_setup.h"

#include <boost/asio.hpp>

#include <malloc.h>
#include <sys/resource.h>

namespace pm::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> Listen(asio::io_context& ioc, std::string_view address, uint16_t port) {
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  // An IPv6 address has colons of its own, so it is bracketed to keep the port apart: ::1 with
  // port 8080 reads [::1]:8080 in the bind error.
  const std::string shown = address.find(':') != std::string_view::npos
                                ? "[" + std::string(address) + "]"
                                : std::string(address);
  tcp::endpoint ep(tcp::v6(), port);
  if (!address.empty()) {
    const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return UnavailableError("listen tcp " + shown + ": " + ec.message());
    ep = tcp::endpoint(ip, port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return UnavailableError("listen: " + ec.message());
  } else if (acceptor.open(ep.protocol(), ec); !ec) {
    // Prefer one dual-stack socket, as ":port" means every address of both families.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    // Reached only when the IPv6 open failed, which leaves the acceptor closed and free to be
    // opened again for IPv4.
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return UnavailableError("listen: " + ec.message());
  }
  // Takes effect only if set before bind; it lets a restarted server bind while old connections on
  // the port are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    return UnavailableError("listen tcp " + shown + ":" + std::to_string(port) +
                            ": bind: " + ec.message());
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return UnavailableError("listen: " + ec.message());
  return acceptor;
}

std::string PeerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = ep.address();
  // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d; unmapping gives the same text as
  // an IPv4-only socket would.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a.to_string();
}

size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If the raise is refused, limit keeps the old soft value, so the result is still the limit in
    // force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<size_t>(limit.rlim_cur);
}

void MapLargeBlocksApart() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace pm::http
