// Session: one connection of HttpServer (http_server.cc), over plain TCP or
// TLS: reading requests with their limits and charges, handing them to the
// workers, writing answers, refusals and closing.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "http/dispatch.h"
#include "http/memory_budget.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/session_parts.h"
#include "http/session_registry.h"
#include "http/socket_setup.h"

namespace pm::http::internal {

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
    NoteFreed(request_charge_.bytes() + buffer_.capacity() + (kTls ? kTlsHandshakeBytes : 0));
    --shared_.open_connections;
    if (shared_.options.metrics != nullptr) shared_.options.metrics->ConnectionClosed();
    if (registered_) shared_.sessions.Remove(*registered_);
  }

  void Start() {
    registered_ = shared_.sessions.Add(this->weak_from_this());
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::Begin, shared_from_this()));
  }

  int64_t IdleSince() const override { return idle_since_.load(std::memory_order_relaxed); }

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

  // A handshake must end within the body time-out from the connection's
  // start, and is charged what it holds once the client has begun it: far
  // more than an idle connection does.
  void Handshake() {
    waiting_for_request_ = true;
    Tcp().expires_after(shared_.options.body_timeout);
    stream_.async_wait_for_hello(
        beast::bind_front_handler(&Session::OnHello, shared_from_this()));
  }

  void OnHello(beast::error_code ec) {
    if (ec) return Close();
    if (!request_charge_.TryGrow(kTlsHandshakeBytes)) return Close();
    stream_.async_handshake(beast::bind_front_handler(&Session::OnHandshake, shared_from_this()));
  }

  // A failed handshake (a plain-HTTP request among them) gets no answer: the
  // client has no channel to read one on.
  void OnHandshake(beast::error_code ec) {
    Tcp().expires_never();
    request_charge_.Reset();
    if (ec) return Close();
    ReadHeader();
  }

  // On a stop, or to give its place to a waiting client: a connection
  // waiting for a request of which nothing has come is closed. Its read is cancelled rather than the socket closed, so that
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
    header_handled_ = false;
    parser_.emplace();
    parser_->body_limit(shared_.options.max_body_bytes);
    parser_->header_limit(shared_.options.max_header_bytes);
    parser_->field_limit(shared_.options.max_header_fields);
    Parse();
  }

  // Parses what the buffer holds (a pipelined request may be there already)
  // and reads more while the parser wants it. What the request holds is
  // charged as it is read, never what its header announces: a client that
  // announces a large body and sends nothing holds nothing of the budget.
  void Parse() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return OnReadError(ec);
      if (!ChargeRequest()) return RefuseBusy(true);
      if (!header_handled_ && parser_->is_header_done()) {
        header_handled_ = true;
        if (WantsContinue()) return SendContinue();
      }
      if (parser_->is_done()) return OnRead();
      if (used == 0) break;
    }
    ReadSome();
  }

  // Every read of a request begun must bring something within the body
  // time-out (nginx's client_body_timeout), and a connection waiting for a
  // request must get its first byte within the idle time-out (nginx's
  // keepalive_timeout), or the connection is closed.
  void ReadSome() {
    const bool idle = waiting_for_request_ && buffer_.size() == 0;
    if (idle) idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Tcp().expires_after(idle ? shared_.options.idle_timeout : shared_.options.body_timeout);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            beast::bind_front_handler(&Session::OnReadSome, shared_from_this()));
  }

  void OnReadSome(beast::error_code ec, size_t bytes) {
    Tcp().expires_never();
    buffer_.commit(bytes);
    if (bytes > 0) {
      waiting_for_request_ = false;
      idle_since_.store(0, std::memory_order_relaxed);
    }
    // An end of stream, a time-out or a cancel: nothing can be answered.
    if (ec) return OnReadError(ec);
    if (!ChargeRequest()) return RefuseBusy(true);
    Parse();
  }

  // What the request holds so far: the read buffer, the parsed header's
  // fields, and the body received (three times: it will be parsed). It only
  // grows until the answer takes the charge over.
  [[nodiscard]] bool ChargeRequest() {
    const uint64_t held = buffer_.capacity() + parser_->field_bytes() +
                          kParsedBodyFactor * parser_->get().body().size();
    return held <= request_charge_.bytes() || request_charge_.TryGrow(held - request_charge_.bytes());
  }

  bool WantsContinue() {
    return !parser_->is_done() &&
           beast::iequals(parser_->get()[http::field::expect], "100-continue");
  }

  // The go-ahead for a body the client holds back until it comes; refused
  // at once when the announced body would not fit in what the budget has
  // left now (nothing is taken: the body is charged as it comes).
  void SendContinue() {
    // From the field Beast has checked (its boost::optional draws a false
    // warning from GCC under the sanitizers).
    const auto field = parser_->get()[http::field::content_length];
    uint64_t length = 0;
    (void)std::from_chars(field.data(), field.data() + field.size(), length);
    if (shared_.budget.in_use() + kParsedBodyFactor * length > shared_.budget.limit()) {
      return RefuseBusy(true);
    }
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                  parser_->get().version());
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                        if (wec) return self->Close();
                        self->Parse();
                      });
  }

  // Every refusal closes the connection: after a request whose framing is in
  // doubt, nothing more is read from it.
  void OnReadError(beast::error_code ec) {
    if (auto status = parser_->refusal()) return Refuse(*status);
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

  // A whole request has been read.
  void OnRead() {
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

  bool ClientGone() { return internal::ClientGone(Socket().native_handle()); }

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

  void HoldAnswer() {
    FreeBody(request_);
    if (internal::HoldAnswer(request_.method(), response_, request_charge_, answer_charge_)) {
      CountRefusal(http::status::service_unavailable);
    }
  }

  // After the answer itself is gone.
  void ReleaseAnswer() {
    NoteFreed(answer_charge_.bytes());
    answer_charge_.Reset();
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
    // A read buffer grown for a large header goes back now, not at the close.
    if (buffer_.capacity() > kKeptReadBuffer && buffer_.size() < kKeptReadBuffer) {
      NoteFreed(buffer_.capacity());
      buffer_.shrink_to_fit();
    }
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
  // Set by a refusal: the connection closes after the answer, lingering.
  bool linger_ = false;
  std::unique_ptr<char[]> discard_;
  uint64_t discarded_ = 0;
  // Waiting for the first byte of a request (or of the handshake).
  bool waiting_for_request_ = false;
  // Since when it has waited for a request with nothing read (IdleSince).
  std::atomic<int64_t> idle_since_{0};
  // The header of the request being read has been seen to its end.
  bool header_handled_ = false;
  std::optional<SessionRegistry::Entry> registered_;
};

}  // namespace pm::http::internal
