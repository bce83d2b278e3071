// TlsSocketStream: the server side of TLS on one connection, OpenSSL over
// the connection's own socket. Asio's ssl::stream keeps two 17 KiB buffers
// and a 34 KiB BIO pair for a connection's whole life, and a client that
// stops after its ClientHello held ~90 KiB with it; here a connection holds
// only OpenSSL's own state (none before the first bytes come, with
// SSL_MODE_RELEASE_BUFFERS no record buffers between records) and a small
// read-ahead. One operation at a time (a session reads or writes, never
// both at once).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace pm::http::internal {

// What OpenSSL reads and writes through: the first bytes of each wait for
// the socket (read by the stream's transport, so that its time-out and
// cancel apply) and the records OpenSSL has made and the socket has yet to
// take. Held on the heap: OpenSSL's BIO points at it while the stream moves.
class TlsCore {
 public:
  explicit TlsCore(int fd) : fd_(fd) {}
  TlsCore(const TlsCore&) = delete;
  TlsCore& operator=(const TlsCore&) = delete;

  // Makes the SSL object, once the client has sent something; false when
  // OpenSSL cannot (its reason is left on the error queue).
  [[nodiscard]] bool Start(SSL_CTX* context);
  SSL* ssl() const { return ssl_.get(); }

  boost::asio::mutable_buffer InputSpace() { return boost::asio::buffer(input_); }
  // A read that filled the read-ahead likely left more in the socket, which
  // OpenSSL then reads straight from it; otherwise the next read would only
  // find the socket empty, and the stream waits instead.
  void InputArrived(size_t bytes) {
    input_begin_ = 0;
    input_end_ = bytes;
    socket_may_hold_more_ = bytes == input_.size();
  }

  bool HasInput() const { return input_begin_ < input_end_; }
  bool HasOutput() const { return !output_.empty(); }
  boost::asio::const_buffer Output() const { return boost::asio::buffer(output_); }
  // After the socket took `bytes` of the output; the buffer goes back once
  // all of it went.
  void OutputSent(size_t bytes);

  // The BIO's side (tls_stream.cc): what OpenSSL reads comes from the input
  // first, then straight from the socket while it may hold more; what it
  // writes is kept for the stream to send.
  int Read(char* out, int size);
  void Write(const char* in, int size) { output_.append(in, static_cast<size_t>(size)); }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::array<char, 512> input_{};
  size_t input_begin_ = 0;
  size_t input_end_ = 0;
  bool socket_may_hold_more_ = false;
  std::string output_;
};

// The error for OpenSSL's result `result` of a call on `ssl` (SSL_get_error),
// the thread's error queue emptied; none for SSL_ERROR_WANT_READ.
[[nodiscard]] boost::system::error_code TlsError(SSL* ssl, int result);

// The most one write takes: one TLS record.
inline constexpr size_t kTlsWriteChunk = 16 << 10;

class TlsSocketStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  TlsSocketStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : tcp_(std::move(socket)),
        context_(context.native_handle()),
        core_(std::make_unique<TlsCore>(tcp_.socket().native_handle())) {
    // What OpenSSL wrote is sent at once where the socket takes it, never
    // waited for outside an operation.
    boost::system::error_code ec;
    tcp_.socket().non_blocking(true, ec);
  }

  executor_type get_executor() { return tcp_.get_executor(); }
  // The transport: its time-out and cancel apply to every wait of the TLS
  // operations (beast::get_lowest_layer).
  boost::beast::tcp_stream& next_layer() { return tcp_; }

  // Waits for the client's first bytes, which hold nothing but the read-ahead.
  template <class Token>
  auto async_wait_for_hello(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Kind::kHello, boost::asio::mutable_buffer>{*this, {}}, token, tcp_);
  }

  // The server's handshake; the SSL object is made when the client's first
  // bytes have come.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Kind::kHandshake, boost::asio::mutable_buffer>{*this, {}}, token, tcp_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op<Kind::kRead, Buffers>{*this, buffers}, token, tcp_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op<Kind::kWrite, Buffers>{*this, buffers}, token, tcp_);
  }

 private:
  enum class Kind { kHello, kHandshake, kRead, kWrite };

  // One OpenSSL call on `buffers`: its result and bytes moved.
  struct Step {
    int result = 0;
    size_t bytes = 0;
  };

  template <Kind kKind, class Buffers>
  Step Call(const Buffers& buffers) {
    SSL* ssl = core_->ssl();
    ERR_clear_error();
    if constexpr (kKind == Kind::kRead) {
      // One buffer is filled by one read; the caller asks again for more.
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        if (buffer.size() == 0) continue;
        size_t done = 0;
        const int result = SSL_read_ex(ssl, buffer.data(), buffer.size(), &done);
        return {result, done};
      }
      return {1, 0};
    } else if constexpr (kKind == Kind::kWrite) {
      // One record of at most kTlsWriteChunk bytes: a head and a small body
      // go in one record (as Beast's flat_stream does for ssl_stream), a
      // large buffer is written from where it lies.
      const size_t total = boost::beast::buffer_bytes(buffers);
      if (total == 0) return {1, 0};
      const auto first = boost::beast::buffers_front(buffers);
      size_t done = 0;
      if (first.size() >= kTlsWriteChunk || first.size() == total) {
        const int result =
            SSL_write_ex(ssl, first.data(), std::min(first.size(), kTlsWriteChunk), &done);
        return {result, done};
      }
      std::array<char, kTlsWriteChunk> flat;
      const size_t size = boost::asio::buffer_copy(boost::asio::buffer(flat), buffers);
      const int result = SSL_write_ex(ssl, flat.data(), size, &done);
      return {result, done};
    } else {
      return {SSL_do_handshake(ssl), 0};
    }
  }

  // Sends what the socket takes now of OpenSSL's output; true when all went.
  bool SendWhatFits() {
    boost::system::error_code ec;
    const size_t sent = tcp_.socket().send(core_->Output(), 0, ec);
    if (!ec) core_->OutputSent(sent);
    return !core_->HasOutput();
  }

  template <Kind kKind, class Buffers>
  struct Op {
    TlsSocketStream& stream;
    Buffers buffers;
    enum class State { kStart, kReading, kSending, kPosted } state = State::kStart;
    bool waited = false;  // an operation of the transport has completed
    bool done = false;    // the OpenSSL call succeeded; what it wrote is being sent
    Step step{};
    boost::system::error_code error{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t bytes = 0) {
      TlsCore& core = *stream.core_;
      switch (state) {
        case State::kStart:
          break;
        case State::kReading:
          if (ec) return Finish(self, ec);
          waited = true;
          core.InputArrived(bytes);
          if constexpr (kKind == Kind::kHello) return Finish(self, {});
          break;
        case State::kSending:
          if (ec) return Finish(self, ec);
          waited = true;
          core.OutputSent(bytes);
          if (done) return Finish(self, {});
          break;
        case State::kPosted:
          return Complete(self);
      }
      if constexpr (kKind == Kind::kHello) return WaitForInput(self);
      if (core.ssl() == nullptr) {
        if (!core.HasInput()) return WaitForInput(self);
        if (!core.Start(stream.context_)) return Finish(self, TlsError(nullptr, 0));
      }
      step = stream.template Call<kKind>(buffers);
      ec = step.result == 1 ? boost::system::error_code() : TlsError(core.ssl(), step.result);
      if (ec) {
        // An alert OpenSSL wrote for the failure goes out if the socket
        // takes it now; the connection ends anyway.
        if (core.HasOutput()) (void)stream.SendWhatFits();
        return Finish(self, ec);
      }
      done = step.result == 1;
      // What OpenSSL wrote goes out before its result is told or more is
      // read (the client may be waiting for it).
      if (core.HasOutput() && !stream.SendWhatFits()) {
        state = State::kSending;
        return boost::asio::async_write(stream.tcp_, core.Output(), std::move(self));
      }
      if (done) return Finish(self, {});
      WaitForInput(self);
    }

    template <class Self>
    void WaitForInput(Self& self) {
      state = State::kReading;
      stream.tcp_.async_read_some(stream.core_->InputSpace(), std::move(self));
    }

    // An operation that did not wait completes from the executor, never
    // from within its initiation.
    template <class Self>
    void Finish(Self& self, boost::system::error_code ec) {
      error = ec;
      if (!waited) {
        state = State::kPosted;
        return boost::asio::post(stream.tcp_.get_executor(), std::move(self));
      }
      Complete(self);
    }

    template <class Self>
    void Complete(Self& self) {
      if constexpr (kKind == Kind::kHello || kKind == Kind::kHandshake) {
        self.complete(error);
      } else {
        self.complete(error, error ? 0 : step.bytes);
      }
    }
  };

  boost::beast::tcp_stream tcp_;
  SSL_CTX* context_;
  std::unique_ptr<TlsCore> core_;
};

}  // namespace pm::http::internal
