#include "http/tls.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pm::http {
namespace {

// TLS 1.2 suites with ECDHE key exchange and an AEAD cipher; TLS 1.3 keeps
// OpenSSL's own list, which holds only such suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure on this thread, and the queue
// emptied, so that it cannot be blamed on a later call.
std::string TakeOpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : "OpenSSL error " + std::to_string(code);
  ERR_clear_error();
  return text;
}

// OpenSSL says "system lib" for a file it cannot open: the system's own
// reason is clearer.
Status CheckReadable(const char* setting, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    return InvalidArgumentError(std::string(setting) + " " + path + ": " + std::strerror(errno));
  }
  std::fclose(file);
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> MakeTlsContext(const std::string& certificate_path,
                                                   const std::string& key_path) {
  // Made from a handle of our own: the context constructor that makes one
  // throws when OpenSSL fails.
  SSL_CTX* handle = SSL_CTX_new(TLS_server_method());
  if (handle == nullptr) return InternalError("cannot make a TLS context: " + TakeOpenSslError());
  auto context = std::make_shared<TlsContext>(handle);  // owns handle from here
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(handle, kTls12Ciphers) != 1) {
    return InternalError("cannot set up TLS: " + TakeOpenSslError());
  }
  SSL_CTX_set_options(handle, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_NO_RENEGOTIATION);
  // A connection between records keeps no read and write buffers of its own.
  SSL_CTX_set_mode(handle, SSL_MODE_RELEASE_BUFFERS);
  if (auto readable = CheckReadable("PM_TLS_CERT", certificate_path); !readable) {
    return std::unexpected(readable.error());
  }
  if (SSL_CTX_use_certificate_chain_file(handle, certificate_path.c_str()) != 1) {
    return InvalidArgumentError("PM_TLS_CERT " + certificate_path +
                                ": no usable certificate in PEM form (" + TakeOpenSslError() + ")");
  }
  if (auto readable = CheckReadable("PM_TLS_KEY", key_path); !readable) {
    return std::unexpected(readable.error());
  }
  if (SSL_CTX_use_PrivateKey_file(handle, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      return InvalidArgumentError("PM_TLS_KEY " + key_path + " does not belong to PM_TLS_CERT " +
                                  certificate_path + " (" + TakeOpenSslError() + ")");
    }
    return InvalidArgumentError("PM_TLS_KEY " + key_path +
                                ": no usable private key in PEM form (" + TakeOpenSslError() + ")");
  }
  if (SSL_CTX_check_private_key(handle) != 1) {
    return InvalidArgumentError("PM_TLS_KEY " + key_path + " does not belong to PM_TLS_CERT " +
                                certificate_path + ": " + TakeOpenSslError());
  }
  return context;
}

}  // namespace pm::http
