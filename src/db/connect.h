// InitMGO: opens the service's one connection pool to MongoDB and proves the
// server answers before anything else starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/mongo.h"

namespace pm::db {

// Connects to uri (a standard mongodb:// URI) and checks with a ping that a
// server answers within 10 seconds. Afterwards the handle allows 60 seconds to
// select a server and 60 seconds per read or write (the reads of every data
// point or tree row LongReadSocketTimeoutMs), the driver does not retry a
// failed read or write (the few operations tried again after a connection
// the database closed are in db/mongo.h), and every write waits for the
// server's acknowledgement; the URI's
// own time-out and retry options take precedence. dbname "" selects the
// URI's default database.
// The error text never contains the URI's password.
[[nodiscard]] Result<std::shared_ptr<const Database>> InitMGO(std::string_view uri, std::string_view dbname);

// The readiness probe's ping: a client of its own for each check, made from
// the service's URI with every time-out set to the check's limit, so a check
// never waits for a pooled client (slow requests may hold all of them) nor
// for the pool's 60 s time-outs.
class ReadinessCheck {
 public:
  // The URI as InitMGO takes it; the error never contains its password.
  [[nodiscard]] static Result<ReadinessCheck> For(std::string_view uri);

  // Succeeds when a server answers a ping within `within`; an answer that
  // comes later is a failure too (unavailable). Connecting and the ping have
  // `within` each, so a failure is known after at most twice that.
  [[nodiscard]] Status Ping(std::chrono::milliseconds within) const;

 private:
  struct UriDeleter {
    void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
  };
  ReadinessCheck(mongoc_uri_t* uri, std::string text) : uri_(uri), text_(std::move(text)) {}

  std::unique_ptr<mongoc_uri_t, UriDeleter> uri_;
  std::string text_;  // for RedactPassword
};
// The socket time-out of Database::LongReadClient, given that of the URI (or
// the 60 s default): 30 minutes, room for some millions of data points on
// FerretDB's embedded SQLite backend, unless the URI's own is longer or none
// at all (0), which then stays.
[[nodiscard]] int32_t LongReadSocketTimeoutMs(int32_t socket_timeout_ms);

// Replaces every occurrence of the URI's password in text by "xxxxx".
[[nodiscard]] std::string RedactPassword(std::string text, std::string_view uri);

}  // namespace pm::db
