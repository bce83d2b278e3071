// The handle injector: the middleware stage that puts the database handle into
// every request's key/value store under "MGO", where handlers take it from.
#pragma once

#include "db/mongo.h"
#include "http/context.h"

namespace pm::server {

inline constexpr const char* kHandleKey = "MGO";

// The stage storing db under "MGO"; db outlives every request.
http::Stage MgoInserter(const db::Database& db);

// The handle stored under "MGO"; a missing entry is a Panic (answered 500).
const db::Database& HandleFrom(const http::Context& c);

}  // namespace pm::server
