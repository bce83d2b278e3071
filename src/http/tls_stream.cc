/*
 * Runs OpenSSL over a custom BIO whose data pointer is the connection's TlsCore. Incoming bytes
 * reach OpenSSL from the read-ahead, then directly from the socket; outgoing records gather in
 * output_ until the stream has sent them and calls OutputSent. Start must succeed before the SSL
 * object is used, and TlsError turns a failed call into the error to report, or none when more
 * input is needed.
 */
#include "http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <cstring>

namespace pm::http::internal {
namespace {

TlsCore& CoreOf(BIO* bio) { return *static_cast<TlsCore*>(BIO_get_data(bio)); }

int BioRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  const int got = CoreOf(bio).Read(out, size);
  // Without the retry flag OpenSSL would take an empty socket for a failure, not
  // SSL_ERROR_WANT_READ.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return got;
}

int BioWrite(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  // The core's buffer takes it all, so OpenSSL never has to wait for room to write.
  CoreOf(bio).Write(in, size);
  return size;
}

// OpenSSL flushes after each flight; the stream sends what was written.
long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

struct MethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// One method for every connection, made at the first.
BIO_METHOD* Method() {
  static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, MethodFree> made(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pm socket"));
    if (made && (BIO_meth_set_read(made.get(), BioRead) != 1 ||
                 BIO_meth_set_write(made.get(), BioWrite) != 1 ||
                 BIO_meth_set_ctrl(made.get(), BioCtrl) != 1 ||
                 BIO_meth_set_create(made.get(), BioCreate) != 1)) {
      made.reset();
    }
    return made;
  }();
  return method.get();
}

}  // namespace

bool TlsCore::Start(SSL_CTX* context) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return false;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  if (!ssl) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, this);
  // Passing one BIO for both directions uses up a single reference, the one from BIO_new.
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns it from here
  SSL_set_accept_state(ssl.get());
  ssl_ = std::move(ssl);
  return true;
}

int TlsCore::Read(char* out, int size) {
  if (input_begin_ < input_end_) {
    // With 512 bytes held, a read of 5 leaves 507 for the next.
    const size_t n = std::min(input_end_ - input_begin_, static_cast<size_t>(size));
    std::memcpy(out, input_.data() + input_begin_, n);
    input_begin_ += n;
    return static_cast<int>(n);
  }
  // The rest of what has come is read without a wait: the socket does not
  // block, and a read that would is the stream's to wait for.
  if (!socket_may_hold_more_) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t got = ::recv(fd_, out, static_cast<size_t>(size), MSG_DONTWAIT);
  if (got <= 0) socket_may_hold_more_ = false;
  return static_cast<int>(got);
}

void TlsCore::OutputSent(size_t bytes) {
  output_.erase(0, bytes);
  if (output_.empty()) std::string().swap(output_);
}

boost::system::error_code TlsError(SSL* ssl, int result) {
  // SSL_get_error looks at the error queue, so it must run before the queue is emptied below.
  const int kind = ssl != nullptr ? SSL_get_error(ssl, result) : SSL_ERROR_SSL;
  if (kind == SSL_ERROR_WANT_READ) return {};
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  // A failure with no queued reason, such as a connection reset during recv, counts as a truncated
  // stream.
  if (code == 0) return boost::asio::ssl::error::stream_truncated;
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace pm::http::internal
