// InitMGO: opens the service's one connection pool to MongoDB and proves the
// server answers before anything else starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/mongo.h"

namespace pm::db {

// Connects to uri (a standard mongodb:// URI) and checks with a ping that a
// server answers within 10 seconds. Afterwards the handle allows 60 seconds to
// select a server and 60 seconds per read or write, does not retry a failed
// read or write, and every write waits for the server's acknowledgement; the
// URI's own time-out and retry options take precedence. dbname "" selects
// the URI's default database.
// The error text never contains the URI's password.
[[nodiscard]] Result<std::shared_ptr<const Database>> InitMGO(std::string_view uri, std::string_view dbname);

// Replaces every occurrence of the URI's password in text by "xxxxx".
[[nodiscard]] std::string RedactPassword(std::string text, std::string_view uri);

}  // namespace pm::db
