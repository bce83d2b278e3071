// For tests of HTTPS: a self-signed certificate made on the spot, and a
// blocking TLS client on loopback that sends bytes and reads until the
// server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pm::tls_testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// cert.pem and key.pem (a P-256 key, a certificate for localhost valid for a
// day) in a fresh temporary directory, removed by the destructor.
class SelfSigned {
 public:
  SelfSigned() {
    char tmpl[] = "/tmp/pm-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl) != nullptr ? tmpl : "";
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertDeleter> cert(X509_new());
    if (dir_.empty() || !key || !cert) return;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return;
    std::unique_ptr<std::FILE, FileCloser> cert_file(std::fopen(cert_path().c_str(), "w"));
    std::unique_ptr<std::FILE, FileCloser> key_file(std::fopen(key_path().c_str(), "w"));
    if (!cert_file || !key_file) return;
    ok_ = PEM_write_X509(cert_file.get(), cert.get()) == 1 &&
          PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) == 1;
  }
  ~SelfSigned() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  bool ok() const { return ok_; }
  std::string dir() const { return dir_; }
  std::string cert_path() const { return dir_ + "/cert.pem"; }
  std::string key_path() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// What one TLS exchange gave.
struct TlsExchange {
  bool handshake_done = false;
  int version = 0;  // the protocol version agreed, e.g. TLS1_3_VERSION
  unsigned long error = 0;  // OpenSSL's first error code when the handshake failed
  std::string received;  // everything read until the server closed or the time-out
};

// Connects to 127.0.0.1:port, makes a TLS handshake offering only the
// versions from min_version to max_version (the certificate is not checked),
// sends `bytes` and reads until the server closes or `timeout` passes (no
// bytes: the handshake alone).
inline TlsExchange ExchangeOverTls(uint16_t port, std::string_view bytes,
                                   int min_version = TLS1_2_VERSION,
                                   int max_version = TLS1_3_VERSION,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  TlsExchange out;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return out;
  // The system's policy must not refuse old versions on the client's side:
  // the server is the one to be tested.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx.get(), min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    out.error = ERR_get_error();
    ERR_clear_error();
    ::close(fd);
    return out;
  }
  out.handshake_done = true;
  out.version = SSL_version(ssl.get());
  if (bytes.empty()) {  // the handshake alone
    ::close(fd);
    return out;
  }
  SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
  char buf[4096];
  while (true) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.received.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  ::close(fd);
  return out;
}

// The first flight of a TLS client (its ClientHello), made with memory BIOs
// and sent by the caller on a plain socket: a client that starts handshakes
// and never goes on. Empty when OpenSSL cannot make one.
inline std::string ClientHello() {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "";
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both from here
  (void)SSL_connect(ssl.get());     // wants to read the server's answer
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  ERR_clear_error();
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

}  // namespace pm::tls_testing
