#include "server/admin_token.h"

#include <boost/beast/http/field.hpp>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "output/sanitize.h"

namespace pm::server {
namespace {

constexpr std::string_view kScheme = "Bearer";

bool SchemeIsBearer(std::string_view scheme) {
  if (scheme.size() != kScheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return false;
    }
  }
  return true;
}

// Compares token.size() bytes in every case, so the time taken does not
// depend on how long the presented value is or where it first differs; a
// value of another length is compared with the token itself and then fails
// on the length alone.
bool SameToken(std::string_view presented, std::string_view token) {
  const bool same_length = presented.size() == token.size();
  const char* candidate = same_length ? presented.data() : token.data();
  const bool same_bytes = CRYPTO_memcmp(candidate, token.data(), token.size()) == 0;
  return same_length & same_bytes;
}

// True when `authorization`, one Authorization field value, is the scheme
// in any letter case, one space, then `token` (non-empty).
bool BearerCredentialMatches(std::string_view authorization, std::string_view token) {
  if (token.empty()) return false;
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !SchemeIsBearer(authorization.substr(0, space))) {
    return false;
  }
  return SameToken(authorization.substr(space + 1), token);
}

}  // namespace

std::string AdminTokenFromEnvironment() {
  const char* token = std::getenv("PM_ADMIN_TOKEN");
  return token == nullptr ? std::string() : std::string(token);
}

http::Stage AdminTokenGuard(std::string token, std::string route, output::LineSink& err) {
  auto state = std::make_shared<const std::pair<std::string, std::string>>(std::move(token),
                                                                            std::move(route));
  return [state, &err](http::Context& c) {
    const auto& [token, route] = *state;
    constexpr auto kAuthorization = boost::beast::http::field::authorization;
    const http::Request& req = c.request();
    // A second Authorization field is refused rather than guessed at: which
    // one a proxy in front would have looked at is unknown.
    if (req.count(kAuthorization) == 1 && BearerCredentialMatches(req[kAuthorization], token)) {
      return;
    }
    err.Write("Access denied to " + route + " by " + output::Sanitized(c.remote_address()) +
              "\n");
    c.SetHeader("WWW-Authenticate", kScheme);
    c.AbortWithStatus(401);
  };
}

}  // namespace pm::server
