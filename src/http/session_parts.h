// What the sessions of a server share and the parts of a session that do not
// depend on its stream (session.h).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/context.h"
#include "http/http_server.h"
#include "http/memory_budget.h"
#include "http/router.h"
#include "http/session_registry.h"
#include "http/tls_stream.h"

namespace pm::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = TlsSocketStream;
using Clock = std::chrono::steady_clock;

struct Shared {
  const Router& router;
  const ServerOptions& options;
  asio::thread_pool& workers;
  MemoryBudget& budget;
  std::atomic<size_t>& open_connections;
  // Beyond this many open connections no more are accepted until some close.
  size_t max_connections;
  SessionRegistry& sessions;
};

// How long a request must have waited for a worker before it is checked for
// a client that left.
constexpr auto kLongWait = std::chrono::milliseconds(100);
// A body is charged three times over as it arrives: the body itself and its
// parsed value.
constexpr uint64_t kParsedBodyFactor = 3;
// Taken for a request admitted to the workers until its answer is built;
// answers up to this size are sent even when the budget is spent, so that
// small requests go on while large answers are refused.
constexpr uint64_t kSmallAnswerBytes = 64 << 10;
// What a TLS handshake holds from the client's first bytes until it ends
// (OpenSSL's state and handshake buffers: about 50 KiB were seen), charged
// to the budget.
constexpr uint64_t kTlsHandshakeBytes = 64 << 10;
// The most one read from a socket takes (Beast's own).
constexpr size_t kReadChunk = 64 << 10;
// A read buffer that grew beyond this for a large header is given back
// between requests instead of being kept for the connection's life.
constexpr size_t kKeptReadBuffer = 16 << 10;
// After a refusal, what the client still sends is read and thrown away for at
// most this long in all, and at most this much, before the socket is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr uint64_t kLingerBytes = 64 << 20;
constexpr size_t kLingerChunk = 16 << 10;

// Gives the memory of a message's body back. Assigning a short string (or {})
// to a std::string keeps its old allocation, so a large body would otherwise
// stay with the session until the connection ends.
template <class Message>
void FreeBody(Message& message) {
  std::string().swap(message.body());
}

// The answer while the memory budget is spent: 503, an empty body, and when
// to try again.
Response ServiceUnavailable();

// Counts memory that requests, answers and connections have given up; once
// 4 MiB have been given up since the last time, free memory goes back to the
// system. glibc keeps what its arenas freed, and a few large answers or many
// large headers would otherwise leave the process hundreds of MiB larger for
// good. Thread-safe.
void NoteFreed(uint64_t bytes);

// From here until the socket has taken it, the answer is charged instead
// of the request (whose body the caller has dropped): `answer_charge` takes
// `request_charge` over, keeps what the handler reserved while building the
// answer (Context::Reserve) and gives the rest back. A large answer to a read
// that does not fit gives way to 503 (true then); the answer to anything
// else is sent whatever the budget says, as the work it reports has been
// done.
bool HoldAnswer(http::verb method, Response& response, BudgetCharge& request_charge,
                BudgetCharge& answer_charge);

// Whether the connection is known to be broken (reset, or timed out by the
// kernel). An end of stream alone says only that the client closed its
// sending side, and a client that does so right after its request (nc -N,
// some proxies) still reads the answer. A peek takes nothing from the next
// read.
bool ClientGone(int fd);

}  // namespace pm::http::internal
