/*
 * Turns a connection string into the two client pools of a Database, and answers readiness checks
 * over short-lived clients. InitMGO parses the URI, pings the server, and only then fills in the
 * options the URI left open and builds the pools, which differ in nothing but their socket
 * time-out. ReadinessCheck keeps a parsed URI and adjusts a copy of it for each ping. Both reach
 * the server through PingOnce and pass driver messages through RedactPassword before returning
 * them.
 */
#include "db/connect.h"

#include <mongoc/mongoc.h>

#include <vector>

#include "metrics/metrics.h"

namespace pm::db {
namespace {

// Serves twice: as the default connect time-out, and as the server selection limit of the start-up
// ping.
constexpr int32_t kConnectTimeoutMs = 10000;
constexpr int32_t kOperationTimeoutMs = 60000;
// The driver's pool size when the URI sets none.
constexpr int32_t kDriverMaxPoolSize = 100;
constexpr int32_t kLongReadTimeoutMs = 30 * 60 * 1000;

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};

// Sets the option only when the URI lacks it, so a value written there wins, an explicit 0
// included.
void SetDefaultInt(mongoc_uri_t* uri, const char* option, int32_t value) {
  if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, value);
}

void SetDefaultBool(mongoc_uri_t* uri, const char* option, bool value) {
  if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_bool(uri, option, value);
}

// The URI's socket time-out as written, 0 (none) included, which
// mongoc_uri_get_option_as_int32 would read as its fallback.
int32_t SocketTimeoutOf(const mongoc_uri_t* uri) {
  // Reads the options document itself: socketTimeoutMS=0 comes back as 0, which
  // LongReadSocketTimeoutMs then keeps as "no limit".
  const bson_t* options = mongoc_uri_get_options(uri);
  bson_iter_t it;
  if (options != nullptr && bson_iter_init_find_case(&it, options, MONGOC_URI_SOCKETTIMEOUTMS) &&
      BSON_ITER_HOLDS_INT32(&it)) {
    return bson_iter_int32(&it);
  }
  return kOperationTimeoutMs;
}

// One ping of the admin database, over a client of its own made from uri.
Status PingOnce(const mongoc_uri_t* uri) {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new_from_uri(uri));
  if (!client) return UnavailableError("cannot create a client for this URI");
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  Bson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_error_t error;
  DriverReply reply;
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, reply.get(),
                                    &error)) {
    return UnavailableError(error.message);
  }
  return {};
}

// Pings within the connect time-out: a client that keeps retrying server
// selection for up to 10 seconds, as a server that is still starting needs.
Status Ping(const mongoc_uri_t* base) {
  // The ping's settings go into a copy because InitMGO builds its pools from base afterwards. Set
  // on base, the 10 s selection limit would look like the URI's own choice and SetDefaultInt would
  // skip the 60 s one.
  UriPtr uri(mongoc_uri_copy(base));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectTimeoutMs);
  // A client outside a pool tries server selection once by default; false makes it go on until the
  // limit.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
  return PingOnce(uri.get());
}

}  // namespace

int32_t LongReadSocketTimeoutMs(int32_t socket_timeout_ms) {
  // 60000 becomes 1800000, while 3600000 and 0 stay as they are.
  if (socket_timeout_ms == 0 || socket_timeout_ms >= kLongReadTimeoutMs) return socket_timeout_ms;
  return kLongReadTimeoutMs;
}

std::string RedactPassword(std::string text, std::string_view uri_text) {
  // The password as written in the URI (user:password@, maybe percent-encoded)
  // and as the driver decodes it: either may appear in a message.
  std::vector<std::string> secrets;
  const size_t start = uri_text.find("://");
  const size_t at = uri_text.rfind('@');
  if (start != std::string_view::npos && at != std::string_view::npos && at > start) {
    const std::string_view userinfo = uri_text.substr(start + 3, at - start - 3);
    const size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) secrets.emplace_back(userinfo.substr(colon + 1));
  }
  // A URI that does not parse gives null here; the form cut out above still applies, which InitMGO
  // needs when parsing is what failed.
  UriPtr uri(mongoc_uri_new_with_error(std::string(uri_text).c_str(), nullptr));
  if (uri && mongoc_uri_get_password(uri.get()) != nullptr) {
    secrets.emplace_back(mongoc_uri_get_password(uri.get()));
  }
  for (const std::string& secret : secrets) {
    // An empty secret matches at every position, and each replacement would lengthen the text, so
    // the loop below would never end.
    if (secret.empty()) continue;
    // The search resumes behind the five characters just written; otherwise a password "x" would
    // be found again inside its own replacement.
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 5)) {
      text.replace(pos, secret.size(), "xxxxx");
    }
  }
  return text;
}

Result<std::shared_ptr<const Database>> InitMGO(std::string_view uri_text,
                                                std::string_view dbname) {
  const auto fail = [&](std::string message) {
    return UnavailableError(RedactPassword(std::move(message), uri_text));
  };
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(std::string(uri_text).c_str(), &error));
  if (!uri) return fail(error.message);

  SetDefaultInt(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  // The connect time-out must be set before this call, since Ping copies the URI as it stands.
  if (auto ok = Ping(uri.get()); !ok) return fail(ok.error().message);

  SetDefaultInt(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kOperationTimeoutMs);
  SetDefaultInt(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kOperationTimeoutMs);
  // A retry after a time-out would wait the whole time-out again: one
  // operation would take twice the limit. No retries unless the URI asks.
  SetDefaultBool(uri.get(), MONGOC_URI_RETRYREADS, false);
  SetDefaultBool(uri.get(), MONGOC_URI_RETRYWRITES, false);
  // Every write is acknowledged, whatever the URI asks for.
  const mongoc_write_concern_t* wc = mongoc_uri_get_write_concern(uri.get());
  // Only w:0 is replaced; a number above 0 or "majority" stays as the URI has it.
  if (wc != nullptr && mongoc_write_concern_get_w(wc) == MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED) {
    std::unique_ptr<mongoc_write_concern_t, decltype(&mongoc_write_concern_destroy)> acked(
        mongoc_write_concern_new(), &mongoc_write_concern_destroy);
    mongoc_write_concern_set_w(acked.get(), 1);
    mongoc_uri_set_write_concern(uri.get(), acked.get());
  }

  // Copied after the defaults and the write concern are in place, so that the long-read pool
  // inherits them.
  UriPtr long_read_uri(mongoc_uri_copy(uri.get()));
  mongoc_uri_set_option_as_int32(long_read_uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
                                 LongReadSocketTimeoutMs(SocketTimeoutOf(uri.get())));

  struct PoolDeleter {
    void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
  };
  const auto new_pool = [&error](const mongoc_uri_t* u) {
    std::unique_ptr<mongoc_client_pool_t, PoolDeleter> p(mongoc_client_pool_new_with_error(u, &error));
    // The error API version has to be set before the first client is taken from the pool.
    if (p) mongoc_client_pool_set_error_api(p.get(), MONGOC_ERROR_API_VERSION_2);
    return p;
  };
  auto pool = new_pool(uri.get());
  if (!pool) return fail(error.message);
  auto long_read_pool = new_pool(long_read_uri.get());
  if (!long_read_pool) return fail(error.message);
  metrics::Process().SetPoolMaxClients(
      mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, kDriverMaxPoolSize));

  std::string name(dbname);
  if (name.empty()) {
    // The string belongs to uri, so name takes a copy.
    const char* from_uri = mongoc_uri_get_database(uri.get());
    name = from_uri != nullptr ? from_uri : "test";
  }
  return std::make_shared<const Database>(pool.release(), long_read_pool.release(), std::move(name));
}

Result<ReadinessCheck> ReadinessCheck::For(std::string_view uri_text) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(std::string(uri_text).c_str(), &error);
  if (uri == nullptr) return UnavailableError(RedactPassword(error.message, uri_text));
  // Keeps its own copy of the text, since a later Ping needs it after the caller's view may be
  // gone.
  return ReadinessCheck(uri, std::string(uri_text));
}

Status ReadinessCheck::Ping(std::chrono::milliseconds within) const {
  const auto started = std::chrono::steady_clock::now();
  // The limit must fit in int32 milliseconds, about 24 days.
  const auto limit = static_cast<int32_t>(within.count());
  UriPtr uri(mongoc_uri_copy(uri_.get()));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, limit);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, limit);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, limit);
  // One scan of the servers: a refused connection fails the check at once.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  if (Status pinged = PingOnce(uri.get()); !pinged) {
    return UnavailableError(RedactPassword(pinged.error().message, text_));
  }
  // Each step has the whole limit to itself: with 1000 ms, 700 ms to connect and 600 ms for the
  // ping satisfy the driver, yet the 1300 ms in total fail here.
  if (std::chrono::steady_clock::now() - started > within) {
    return UnavailableError("the ping was answered too late");
  }
  return {};
}

}  // namespace pm::db
