#include "http/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "base/memory.h"
#include "http/dispatch.h"
#include "http/memory_budget.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/socket_setup.h"
#include "output/line_sink.h"

namespace pm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// What a stop asks of a session, whatever its stream: to close once it is
// idle, on its own thread.
class StopTarget {
 public:
  virtual ~StopTarget() = default;
  virtual void PostStopWhenIdle() = 0;
};

// The open sessions, so that a stop reaches the idle ones. A session adds
// itself when it starts and removes itself when it is destroyed; from the
// stop on, the last one to go calls the stop's `all_closed`.
class SessionRegistry {
 public:
  using Entry = std::list<std::weak_ptr<StopTarget>>::iterator;

  Entry Add(std::weak_ptr<StopTarget> session) {
    MutexLock lock(mu_);
    return sessions_.insert(sessions_.end(), std::move(session));
  }

  void Remove(Entry entry) {
    std::function<void()> notify;
    {
      MutexLock lock(mu_);
      sessions_.erase(entry);
      if (stopping_.load() && sessions_.empty()) notify = all_closed_;
    }
    if (notify) notify();
  }

  // Read on every answer, so without the lock; set under it, so that a
  // session added after the stop sees it.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // From here on every answer closes its connection. Set before the
  // listener takes the connections waiting in its queue, so that a request
  // among them cannot be answered as if no stop had come.
  void MarkStopping() {
    MutexLock lock(mu_);
    stopping_.store(true, std::memory_order_release);
  }

  // Asks every open session to close when idle. `all_closed` is called (on
  // any thread) once none is left, at once when there is none.
  void Stop(std::function<void()> all_closed) {
    std::vector<std::shared_ptr<StopTarget>> open;
    {
      MutexLock lock(mu_);
      stopping_.store(true, std::memory_order_release);
      all_closed_ = all_closed;
      for (auto& weak : sessions_) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
      if (sessions_.empty()) all_closed();
    }
    for (auto& session : open) session->PostStopWhenIdle();
  }

 private:
  Mutex mu_;
  std::list<std::weak_ptr<StopTarget>> sessions_ GUARDED_BY(mu_);
  std::function<void()> all_closed_ GUARDED_BY(mu_);
  std::atomic<bool> stopping_{false};
};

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

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

// One connection, over plain TCP (beast::tcp_stream) or TLS (TlsStream):
// the same request path, limits and closing either way; TLS adds only the
// handshake before the first request.
template <class Stream>
class Session : public StopTarget, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Session(tcp::socket socket, const Shared& shared)
      : stream_(MakeStream(std::move(socket), shared)),
        shared_(shared),
        request_charge_(shared.budget),
        answer_charge_(shared.budget) {
    ++shared_.open_connections;
    if (shared_.options.metrics != nullptr) shared_.options.metrics->ConnectionOpened();
    remote_ = PeerAddress(Socket());
    // Writes from a worker must give way instead of waiting for a slow
    // client; asynchronous operations are not changed by this.
    beast::error_code ec;
    Socket().non_blocking(true, ec);
  }

  ~Session() {
    // An answer left by a client that went is given up like a sent one.
    FreeBody(response_);
    ReleaseAnswer();
    --shared_.open_connections;
    if (shared_.options.metrics != nullptr) shared_.options.metrics->ConnectionClosed();
    if (registered_) shared_.sessions.Remove(*registered_);
  }

  void Start() {
    registered_ = shared_.sessions.Add(this->weak_from_this());
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::Begin, shared_from_this()));
  }

  void PostStopWhenIdle() override {
    asio::post(stream_.get_executor(),
               beast::bind_front_handler(&Session::StopWhenIdle, shared_from_this()));
  }

 private:
  using std::enable_shared_from_this<Session>::shared_from_this;

  static Stream MakeStream(tcp::socket socket, const Shared& shared) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *shared.options.tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }
  tcp::socket& Socket() { return Tcp().socket(); }

  void Begin() {
    if constexpr (kTls) {
      Handshake();
    } else {
      ReadHeader();
    }
    // Started after a stop: served only if its client has sent something.
    if (shared_.sessions.stopping()) StopWhenIdle();
  }

  // No time-out, as for a request header: a client that sends nothing holds
  // no more than an idle connection does.
  void Handshake() {
    waiting_for_request_ = true;
    stream_.async_handshake(asio::ssl::stream_base::server,
                            beast::bind_front_handler(&Session::OnHandshake, shared_from_this()));
  }

  // A failed handshake (a plain-HTTP request among them) gets no answer: the
  // client has no channel to read one on.
  void OnHandshake(beast::error_code ec) {
    if (ec) return Close();
    ReadHeader();
  }

  // On a stop: a connection waiting for a request of which nothing has come
  // is closed. Its read is cancelled rather than the socket closed, so that
  // a request whose bytes were read but not yet handed over is served.
  // Anything else is under way and closes after its answer.
  void StopWhenIdle() {
    if (!waiting_for_request_) return;
    if (buffer_.size() > 0 || (parser_ && parser_->got_some())) return;
    beast::error_code ec;
    if (Socket().available(ec) > 0) return;
    Tcp().cancel();
  }

  // While stopping, an answer closes its connection unless the next request
  // is already there (sent before the stop, so it is served too).
  void CloseAfterThisWhenStopping() {
    if (!shared_.sessions.stopping() || !keep_alive_) return;
    beast::error_code ec;
    if (buffer_.size() == 0 && Socket().available(ec) == 0) keep_alive_ = false;
  }

  void ReadHeader() {
    waiting_for_request_ = true;
    parser_.emplace();
    parser_->body_limit(shared_.options.max_body_bytes);
    parser_->header_limit(shared_.options.max_header_bytes);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    waiting_for_request_ = false;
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
        CountRefusal(http::status::bad_request);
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
        self->CountRefusal(http::status::service_unavailable);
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
        ::recv(Socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
    CountRefusal(http::status::service_unavailable);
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
        CountRefusal(http::status::service_unavailable);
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

  // An answer goes out from the thread that built it as far as the socket
  // takes it without waiting: head and body in one writev, so a small answer
  // costs one system call and arms no timer. What the socket does not take
  // at once (a slow reader, a large answer) is left to the I/O thread, so a
  // worker never waits on a client. Write() is the I/O thread's way.
  // A TLS stream cannot stop a record half-way and go on from another
  // thread, so over TLS the answer goes through the stream, on the I/O
  // thread, from the start.
  void Write() {
    if constexpr (kTls) {
      PrepareAnswer();
      return WriteRest();
    }
    beast::error_code ec;
    if (!SendWhatFits(ec)) return WriteRest();
    OnWrite(ec);
  }

  // On a worker, while no operation of this session is pending, so nothing
  // else touches it; the next read is started from here too. Waking the I/O
  // thread only to write a small answer would cost two thread switches per
  // request.
  void WriteFromWorker() {
    if constexpr (kTls) {
      asio::post(stream_.get_executor(),
                 beast::bind_front_handler(&Session::Write, shared_from_this()));
      return;
    }
    beast::error_code ec;
    if (!SendWhatFits(ec)) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->WriteRest(); });
      return;
    }
    OnWrite(ec);
  }

  void PrepareAnswer() {
    HoldAnswer();
    CloseAfterThisWhenStopping();
    response_.keep_alive(keep_alive_);
    SerializeHead(response_, head_);
    sent_ = 0;
  }

  // Readies the answer for sending and writes as much of it as the socket
  // takes at once; false when the rest must wait for the socket.
  bool SendWhatFits(beast::error_code& ec) {
    PrepareAnswer();
    while (!AnswerSent()) {
      sent_ += Socket().write_some(Unsent(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) return true;
    }
    return true;
  }

  bool AnswerSent() const { return sent_ == head_.size() + response_.body().size(); }

  std::array<asio::const_buffer, 2> Unsent() const {
    const std::string& body = response_.body();
    if (sent_ < head_.size()) return {asio::buffer(head_) + sent_, asio::buffer(body)};
    return {asio::buffer(body) + (sent_ - head_.size()), asio::const_buffer()};
  }

  // Each step must see the client take some bytes within the send time-out,
  // or the stream closes the connection; the answer need not go whole.
  void WriteRest() {
    Tcp().expires_after(shared_.options.send_timeout);
    stream_.async_write_some(Unsent(),
                             beast::bind_front_handler(&Session::OnWriteSome, shared_from_this()));
  }

  void OnWriteSome(beast::error_code ec, size_t bytes) {
    sent_ += bytes;
    if (!ec && !AnswerSent()) return WriteRest();
    Tcp().expires_never();  // a connection idle between requests keeps no time-out
    OnWrite(ec);
  }

  void OnWrite(beast::error_code ec) {
    FreeBody(response_);
    response_ = {};
    ReleaseAnswer();
    if (ec) return Close();
    // While stopping, a client may still send after the answer that closes
    // its connection; lingering keeps that from resetting the answer.
    if (!keep_alive_) return linger_ || shared_.sessions.stopping() ? LingerAndClose() : Close();
    request_ = {};
    ReadHeader();
  }

  // Answers a request that could not be read and closes the connection.
  void Refuse(http::status status) {
    CountRefusal(status);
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
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.clear();
    buffer_.shrink_to_fit();
    discard_ = std::make_unique<char[]>(kLingerChunk);
    Tcp().expires_after(kLingerTime);
    Discard();
  }

  void Discard() {
    // Below TLS: what comes is thrown away unread.
    Tcp().async_read_some(asio::buffer(discard_.get(), kLingerChunk),
                            beast::bind_front_handler(&Session::OnDiscard, shared_from_this()));
  }

  void OnDiscard(beast::error_code ec, size_t bytes) {
    discarded_ += bytes;
    if (ec || discarded_ >= kLingerBytes) return Close();
    Discard();
  }

  // An answer the transport gave instead of the chain's, or in place of it.
  void CountRefusal(http::status status) {
    if (shared_.options.metrics != nullptr) {
      shared_.options.metrics->CountRefusal(static_cast<int>(status));
    }
  }

  void Close() {
    beast::error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    Socket().close(ec);
  }

  Stream stream_;
  const Shared& shared_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Plan plan_;
  Response response_;
  // The head of the answer being sent, and how much of head and body the
  // socket has taken.
  std::string head_;
  size_t sent_ = 0;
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
  // Waiting for the first byte of a request (or of the handshake).
  bool waiting_for_request_ = false;
  std::optional<SessionRegistry::Entry> registered_;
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
    if (stopping_) return;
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

  // Accepts no more. The connections the kernel has completed already are
  // taken and served first: their clients may have sent a whole request, and
  // closing the listening socket would reset them.
  void StopAccepting() {
    stopping_ = true;
    retry_.cancel();
    beast::error_code ec;
    acceptor_.cancel(ec);
    acceptor_.non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(*loops_[next_++ % loops_.size()]);
      acceptor_.accept(socket, ec);
      if (!ec) StartSession(std::move(socket));
    }
    acceptor_.close(ec);
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping_) {
      if (!ec) StartSession(std::move(socket));
      return;
    }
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
    StartSession(std::move(socket));
    Accept();
  }

  void StartSession(tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (shared_.options.tls) {
      std::make_shared<Session<TlsStream>>(std::move(socket), shared_)->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(std::move(socket), shared_)->Start();
    }
  }

  Loops& loops_;
  tcp::acceptor acceptor_;
  const Shared& shared_;
  asio::steady_timer retry_;
  size_t next_ = 0;
  Status result_;
  bool stopping_ = false;
};

// The stop on a signal, on the first loop (with the listener): the first
// signal stops accepting and asks every session to close when idle; serving
// stops when the last session has closed, when the drain time has passed,
// or on a second signal, whichever comes first.
class Drain {
 public:
  Drain(Loops& loops, Listener& listener, SessionRegistry& sessions,
        const std::atomic<size_t>& open_connections, const ServerOptions::Stop& options)
      : loops_(loops),
        listener_(listener),
        sessions_(sessions),
        open_connections_(open_connections),
        options_(options),
        signals_(*loops[0]),
        deadline_(*loops[0]) {
    for (int signal : options.signals) {
      beast::error_code ec;
      signals_.add(signal, ec);
    }
    WaitForSignal();
  }

  // After every thread has been joined; sessions destroyed later with the
  // loops must not reach this.
  ~Drain() { gone_->store(true); }

 private:
  void WaitForSignal() {
    signals_.async_wait([this](beast::error_code ec, int signal) {
      if (ec) return;
      if (signal_ != 0) return Finish(true);
      signal_ = signal;
      WaitForSignal();
      Begin();
    });
  }

  void Begin() {
    if (options_.on_signal) options_.on_signal(signal_);
    sessions_.MarkStopping();
    listener_.StopAccepting();
    deadline_.expires_after(options_.drain_time);
    deadline_.async_wait([this](beast::error_code ec) {
      if (!ec) Finish(false);
    });
    // From any thread, and also from the teardown once this is gone.
    sessions_.Stop([this, gone = gone_] {
      if (!gone->load()) asio::post(*loops_[0], [this] { Finish(false); });
    });
  }

  // The request log lines the loops keep for their next pass go out before
  // on_stopped, which may leave the process at once. This runs on the first
  // loop; each other loop flushes on its own thread, after the handlers queued
  // before (a loop that does not get to it within a second keeps its lines).
  void FlushLoopsLines() {
    output::DeferredLines::FlushThisThread();
    std::vector<std::shared_ptr<std::promise<void>>> flushed;
    for (size_t i = 1; i < loops_.size(); ++i) {
      auto done = std::make_shared<std::promise<void>>();
      flushed.push_back(done);
      asio::post(*loops_[i], [done] {
        output::DeferredLines::FlushThisThread();
        done->set_value();
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& done : flushed) (void)done->get_future().wait_until(until);
  }

  void Finish(bool second_signal) {
    if (finished_.exchange(true)) return;
    deadline_.cancel();
    signals_.cancel();
    const ServerOptions::Stop::Report report{signal_, second_signal, open_connections_.load()};
    FlushLoopsLines();
    if (options_.on_stopped) options_.on_stopped(report);
    for (auto& loop : loops_) loop->stop();
  }

  Loops& loops_;
  Listener& listener_;
  SessionRegistry& sessions_;
  const std::atomic<size_t>& open_connections_;
  const ServerOptions::Stop& options_;
  asio::signal_set signals_;
  asio::steady_timer deadline_;
  int signal_ = 0;
  std::atomic<bool> finished_{false};
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

// Runs an I/O thread's loop. The lines its requests log are written once per
// pass of the loop (after the handlers that were ready), not once per request.
void RunLoop(asio::io_context& loop) {
  output::DeferredLines deferred([&loop, &deferred] {
    asio::post(loop, [&deferred] { deferred.Flush(); });
  });
  loop.run();
}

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
  MemoryBudget budget(options.memory_budget_bytes, options.metrics);
  std::atomic<size_t> open_connections{0};
  SessionRegistry sessions;
  asio::thread_pool workers(static_cast<size_t>(options.worker_threads));
  const Shared shared{router, options, workers, budget, open_connections, max_connections,
                      sessions};
  const int threads_wanted = std::max(1, options.io_threads);
  Loops loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (int i = 0; i < threads_wanted; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*loops.back()));
  }
  auto acceptor = Listen(*loops[0], options.address, port);
  if (!acceptor) return std::unexpected(acceptor.error());

  auto listener = std::make_shared<Listener>(loops, std::move(*acceptor), shared);
  if (options.on_listening) options.on_listening();
  listener->Accept();
  std::optional<Drain> drain;
  if (!options.stop.signals.empty()) {
    drain.emplace(loops, *listener, sessions, open_connections, options.stop);
  }

  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([loop = loops[i].get()] { RunLoop(*loop); });
  }
  RunLoop(*loops[0]);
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
