// The handle injector: the middleware stage that puts the database handle into
// every request's key/value store under "MGO", where handlers take it from.
#pragma once

#include "db/mongo.h"
#include "server/context.h"

namespace pm::db {

inline constexpr const char* kHandleKey = "MGO";

// The stage storing db under "MGO"; db outlives every request.
server::Stage MgoInserter(const Database& db);

// The handle stored under "MGO"; a missing entry is a Panic (answered 500).
const Database& HandleFrom(const server::Context& c);

}  // namespace pm::db
