// What the transport sets up around its sockets: the listening socket, the
// client address of an accepted one, and the process limits it changes once
// at start (open descriptors, how the allocator maps large blocks).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pm::http {

// A socket listening on port of address, an IP address in text; with ""
// on every address: one dual-stack socket where the system has IPv6, else
// IPv4 only. The error says what failed (unavailable).
[[nodiscard]] Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& ioc,
                                                            std::string_view address,
                                                            uint16_t port);

// The peer's address as text, an IPv4-mapped IPv6 address written as IPv4;
// "" when the socket has none.
[[nodiscard]] std::string PeerAddress(const boost::asio::ip::tcp::socket& socket);

// Raises the soft limit on open descriptors to the hard limit (the usual soft
// limit of 1024 is far below what many connections need) and gives the limit
// now in force.
size_t RaiseOpenFileLimit();

// Large blocks are mapped on their own, so that each goes back to the system
// when it is freed. Without this, glibc raises its threshold after the first
// large free, and the blocks of later large answers stay in its arenas.
void MapLargeBlocksApart();

}  // namespace pm::http
