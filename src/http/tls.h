// The server side of TLS: the context every HTTPS connection of the service
// is made from, read once at start-up from a certificate chain and a private
// key in PEM files. TLS 1.2 and 1.3 only, forward-secret AEAD cipher suites
// only, the server's order of preference.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace pm::http {

using TlsContext = boost::asio::ssl::context;

// The context for `certificate_path` (the certificate, then any intermediate
// ones) and `key_path` (its private key, unencrypted). The error (invalid
// argument) names the file and says what is wrong with it: missing,
// unreadable, not PEM, or a key that does not belong to the certificate.
[[nodiscard]] Result<std::shared_ptr<TlsContext>> MakeTlsContext(const std::string& certificate_path,
                                                                 const std::string& key_path);

}  // namespace pm::http
