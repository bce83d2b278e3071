#include "http/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "http/dispatch.h"
#include "http/memory_budget.h"
#include "http/request_parser.h"
#include "http/socket_setup.h"

namespace pm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Shared {
  const Router& router;
  const ServerOptions& options;
  asio::thread_pool& workers;
  MemoryBudget& budget;
  std::atomic<size_t>& open_connections;
  // Beyond this many open connections no more are accepted until some close.
  size_t max_connections;
};

using Clock = std::chrono::steady_clock;

// Gives the memory of a message's body back. Assigning a short string (or {})
// to a std::string keeps its old allocation, so a large body would otherwise
// stay with the session until the connection ends.
template <class Message>
void FreeBody(Message& message) {
  std::string().swap(message.body());
}

// The answer while the memory budget is spent: 503, an empty body, and when
// to try again.
Response ServiceUnavailable() {
  Response res(http::status::service_unavailable, 11);
  res.set(http::field::retry_after, "1");
  res.prepare_payload();
  return res;
}

// How long a request must have waited for a worker before it is checked for
// a client that left.
constexpr auto kLongWait = std::chrono::milliseconds(100);

// A body is charged three times over: the body itself and its parsed value.
constexpr uint64_t kParsedBodyFactor = 3;
// Taken for a request admitted to the workers until its answer is built;
// answers up to this size are sent even when the budget is spent, so that
// small requests go on while large answers are refused.
constexpr uint64_t kSmallAnswerBytes = 64 << 10;
// After an answer of at least this size is given up, free memory goes back to
// the system: glibc keeps what its arenas freed, and a few large answers
// would otherwise leave the process hundreds of MiB larger for good.
constexpr uint64_t kTrimAfterBytes = 4 << 20;
// After a refusal, what the client still sends is read and thrown away for at
// most this long in all, and at most this much, before the socket is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr uint64_t kLingerBytes = 64 << 20;
constexpr size_t kLingerChunk = 16 << 10;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Shared& shared)
      : stream_(std::move(socket)),
        shared_(shared),
        request_charge_(shared.budget),
        answer_charge_(shared.budget) {
    ++shared_.open_connections;
    remote_ = PeerAddress(stream_.socket());
    // Writes from a worker must give way instead of waiting for a slow
    // client; asynchronous operations are not changed by this.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
  }

  ~Session() {
    // An answer left by a client that went is given up like a sent one.
    serializer_.reset();
    FreeBody(response_);
    ReleaseAnswer();
    --shared_.open_connections;
  }

  void Start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(shared_.options.max_body_bytes);
    parser_->header_limit(shared_.options.max_header_bytes);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    if (!ChargeBody()) return RefuseBusy(true);
    const auto& req = parser_->get();
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                    req.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  // Every refusal closes the connection: after a request whose framing is in
  // doubt, nothing more is read from it.
  void OnReadError(beast::error_code ec) {
    if (auto status = parser_->refusal()) return Refuse(*status);
    if (body_over_budget_) return RefuseBusy(true);
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    if (ec == http::error::header_limit) {
      return Refuse(http::status::request_header_fields_too_large);
    }
    if (ec.category() == make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(http::status::bad_request);
    }
    Close();
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    request_ = parser_->release();
    // HTTP/1.0 has no transfer codings: a request that uses one is served,
    // but its framing is in doubt, so nothing after it is read.
    keep_alive_ = request_.keep_alive() &&
                  !(request_.version() < 11 && request_.count(http::field::transfer_encoding) > 0);
    plan_ = MakePlan(shared_.router, request_);
    if (plan_.cheap || plan_.kind == Plan::Kind::kBadRequest) {
      response_ = Execute(shared_.router, plan_, request_, remote_);
      if (plan_.kind == Plan::Kind::kBadRequest) {
        keep_alive_ = false;
        linger_ = true;
      }
      return Write();
    }
    if (!request_charge_.TryGrow(kSmallAnswerBytes)) return RefuseBusy(false);
    asio::post(shared_.workers, [self = shared_from_this(), queued = Clock::now()] {
      // Admitted while the budget had room, but answers built meanwhile may
      // have spent it: refused before any work then.
      if (self->shared_.budget.in_use() >= self->shared_.budget.limit()) {
        self->response_ = ServiceUnavailable();
        return self->WriteFromWorker();
      }
      // A read whose client reset the connection while it waited for a
      // worker is dropped: under a backlog, serving it would only delay the
      // requests of clients still waiting. Only a read that did wait, so the
      // check costs nothing when workers are free. A write always runs, as
      // its client may have sent it without waiting for the answer.
      const http::verb method = self->request_.method();
      if ((method == http::verb::get || method == http::verb::head) &&
          Clock::now() - queued >= kLongWait && self->ClientGone()) {
        return self->Close();
      }
      self->response_ = Execute(self->shared_.router, self->plan_, self->request_, self->remote_,
                                [self = self.get()](uint64_t bytes) {
                                  return self->request_charge_.TryGrow(bytes);
                                });
      self->WriteFromWorker();
    });
  }

  // Whether the connection is known to be broken (reset, or timed out by the
  // kernel). An end of stream alone says only that the client closed its
  // sending side, and a client that does so right after its request (nc -N,
  // some proxies) still reads the answer. Nothing of the session is pending
  // while a worker has it, so a peek here takes nothing from the next read.
  bool ClientGone() {
    char byte;
    const ssize_t n =
        ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // Charges the body announced by the header, or each chunk of a chunked
  // body as its size arrives; false when the body cannot fit.
  bool ChargeBody() {
    if (const auto length = parser_->content_length()) {
      return request_charge_.TryGrow(kParsedBodyFactor * *length);
    }
    if (parser_->chunked()) parser_->on_chunk_header(charge_chunk_);
    return true;
  }

  void ChargeChunk(uint64_t size, beast::string_view, beast::error_code& ec) {
    // A chunk beyond the body limit is refused by the parser itself.
    if (size > shared_.options.max_body_bytes) return;
    if (!request_charge_.TryGrow(kParsedBodyFactor * size)) {
      body_over_budget_ = true;
      ec = http::error::body_limit;
    }
  }

  // 503 with Retry-After and an empty body: the memory budget is spent for
  // now. With `close`, the body was not read, so the connection cannot go on.
  void RefuseBusy(bool close) {
    response_ = ServiceUnavailable();
    if (close) {
      keep_alive_ = false;
      linger_ = true;
    }
    Write();
  }

  // From here until the socket has taken it, the answer is charged instead
  // of the request, whose body is dropped now. The answer keeps what its
  // handler reserved while building it (Context::Reserve) and gives the rest
  // back. A large answer to a read that does not fit gives way to 503; the
  // answer to anything else is sent whatever the budget says, as the work it
  // reports has been done.
  void HoldAnswer() {
    FreeBody(request_);
    answer_charge_.TakeFrom(request_charge_);
    const http::verb method = request_.method();
    const bool read = method == http::verb::get || method == http::verb::head;
    // By length: what a string holds beyond it was never touched, and
    // untouched pages of a large allocation are not resident.
    const uint64_t size = response_.body().size();
    if (size > answer_charge_.bytes()) {
      const uint64_t missing = size - answer_charge_.bytes();
      if (read && size > kSmallAnswerBytes && !answer_charge_.TryGrow(missing)) {
        FreeBody(response_);
        response_ = ServiceUnavailable();
      } else if (answer_charge_.bytes() < size) {
        answer_charge_.GrowAnyway(missing);
      }
    }
    answer_charge_.ShrinkTo(response_.body().size());
  }

  // After the answer itself is gone.
  void ReleaseAnswer() {
    const bool large = answer_charge_.bytes() >= kTrimAfterBytes;
    answer_charge_.Reset();
    if (large) ReturnFreedMemory();
  }

  void Write() {
    HoldAnswer();
    response_.keep_alive(keep_alive_);
    serializer_.emplace(response_);
    WriteRest();
  }

  // Each step must see the client take some bytes within the send time-out,
  // or the stream closes the connection; the answer need not go whole.
  void WriteRest() {
    stream_.expires_after(shared_.options.send_timeout);
    http::async_write_some(stream_, *serializer_,
                           beast::bind_front_handler(&Session::OnWriteSome, shared_from_this()));
  }

  void OnWriteSome(beast::error_code ec, size_t) {
    if (!ec && !serializer_->is_done()) return WriteRest();
    stream_.expires_never();  // a connection idle between requests keeps no time-out
    OnWrite(ec, 0);
  }

  // On a worker, while no operation of this session is pending, so nothing
  // else touches it: the answer goes out from here as far as the socket takes
  // it without waiting, and the next read is started from here too. Waking
  // the I/O thread only to write a small answer would cost two thread
  // switches per request. What the socket does not take at once (a slow
  // reader, a large answer) is left to the I/O thread, so a worker never
  // waits on a client.
  void WriteFromWorker() {
    HoldAnswer();
    response_.keep_alive(keep_alive_);
    serializer_.emplace(response_);
    beast::error_code ec;
    do {
      http::write_some(stream_.socket(), *serializer_, ec);
    } while (!ec && !serializer_->is_done());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->WriteRest(); });
      return;
    }
    OnWrite(ec, 0);
  }

  void OnWrite(beast::error_code ec, size_t) {
    serializer_.reset();
    FreeBody(response_);
    response_ = {};
    ReleaseAnswer();
    if (ec) return Close();
    if (!keep_alive_) return linger_ ? LingerAndClose() : Close();
    request_ = {};
    ReadHeader();
  }

  // Answers a request that could not be read and closes the connection.
  void Refuse(http::status status) {
    response_ = Response(status, 11);
    response_.keep_alive(false);
    response_.prepare_payload();
    keep_alive_ = false;
    linger_ = true;
    Write();
  }

  // After a refusal the client may still be sending (the body of the refused
  // request, pipelined requests). Closing a socket with unread bytes makes
  // Linux send a reset, which fails the client's send and can destroy the
  // answer before the client has read it. So, as nginx does, the sending
  // side is shut down (the client sees the answer end), and what comes is
  // read and thrown away until the client closes too, for at most
  // kLingerTime and kLingerBytes.
  void LingerAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.clear();
    buffer_.shrink_to_fit();
    discard_ = std::make_unique<char[]>(kLingerChunk);
    stream_.expires_after(kLingerTime);
    Discard();
  }

  void Discard() {
    stream_.async_read_some(asio::buffer(discard_.get(), kLingerChunk),
                            beast::bind_front_handler(&Session::OnDiscard, shared_from_this()));
  }

  void OnDiscard(beast::error_code ec, size_t bytes) {
    discarded_ += bytes;
    if (ec || discarded_ >= kLingerBytes) return Close();
    Discard();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  const Shared& shared_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Plan plan_;
  Response response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool keep_alive_ = true;
  // The request's share of the memory budget (its body, then the allowance
  // for its answer while a worker builds it) and the answer's.
  BudgetCharge request_charge_;
  BudgetCharge answer_charge_;
  bool body_over_budget_ = false;
  // Set by a refusal: the connection closes after the answer, lingering.
  bool linger_ = false;
  std::unique_ptr<char[]> discard_;
  uint64_t discarded_ = 0;
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> charge_chunk_ =
      beast::bind_front_handler(&Session::ChargeChunk, this);
};

// One io_context per I/O thread, as an event-loop-per-core server does: each
// connection lives on one thread for its whole life, so its handlers need no
// strand and the threads share no queue.
using Loops = std::vector<std::unique_ptr<asio::io_context>>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Loops& loops, tcp::acceptor acceptor, const Shared& shared)
      : loops_(loops), acceptor_(std::move(acceptor)), shared_(shared), retry_(*loops[0]) {}

  void Accept() {
    // At the connection limit, wait for connections to close (as nginx does)
    // instead of taking the descriptors the database pool needs: new clients
    // wait in the listen queue meanwhile.
    if (shared_.open_connections.load() >= shared_.max_connections) {
      retry_.expires_after(std::chrono::milliseconds(20));
      retry_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
      return;
    }
    asio::io_context& loop = *loops_[next_++ % loops_.size()];
    acceptor_.async_accept(loop,
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  Status result() const { return result_; }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait, go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::no_memory) {
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code) { self->Accept(); });
        return;
      }
      result_ = UnavailableError(ec.message());
      for (auto& loop : loops_) loop->stop();
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), shared_)->Start();
    Accept();
  }

  Loops& loops_;
  tcp::acceptor acceptor_;
  const Shared& shared_;
  asio::steady_timer retry_;
  size_t next_ = 0;
  Status result_;
};

}  // namespace

Status Serve(const Router& router, uint16_t port, const ServerOptions& options) {
  // Declared in the order of their lifetimes, longest first, so that nothing
  // is destroyed while something still refers to it. A session refers to
  // `shared` and the worker pool, and its socket to a loop; the loops' queues
  // and the pool's queue hold sessions. The pool is emptied and joined before
  // Serve returns, so when the loops are destroyed, with the last sessions in
  // their queues, the pool and `shared` are still there.
  MapLargeBlocksApart();
  const size_t descriptors = RaiseOpenFileLimit();
  const size_t reserved = static_cast<size_t>(std::max(0, options.reserved_descriptors));
  const size_t max_connections = descriptors > reserved ? descriptors - reserved : 1;
  MemoryBudget budget(options.memory_budget_bytes);
  std::atomic<size_t> open_connections{0};
  asio::thread_pool workers(static_cast<size_t>(options.worker_threads));
  const Shared shared{router, options, workers, budget, open_connections, max_connections};
  const int threads_wanted = std::max(1, options.io_threads);
  Loops loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (int i = 0; i < threads_wanted; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*loops.back()));
  }
  auto acceptor = Listen(*loops[0], port);
  if (!acceptor) return std::unexpected(acceptor.error());

  auto listener = std::make_shared<Listener>(loops, std::move(*acceptor), shared);
  listener->Accept();

  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  }
  loops[0]->run();
  for (auto& t : threads) t.join();
  // The requests already queued for a worker run and are answered, as their
  // sockets are still open, instead of being discarded: a discarded task
  // would be destroyed only with the pool, after the loops its session's
  // socket belongs to. They start nothing new, as the loops that would run
  // their next steps have stopped.
  workers.join();
  return listener->result();
}

}  // namespace pm::http
