// The admin token: what stands between a client and the routes that destroy
// stored state (the drop of the database, the clear of the tree). Operators
// set PM_ADMIN_TOKEN; the route table marks the routes it guards.
//
// With a token, a guarded route serves only a request with exactly one
// Authorization field of the form "Bearer <token>" (the scheme in any letter
// case, one space, then the token byte for byte). Any other request gets 401
// with `WWW-Authenticate: Bearer` and an empty body, and standard error gets
// "Access denied to <route> by <peer address>"; the token itself is never
// written anywhere. Without a token no guard is installed and the routes
// answer as they always have.
#pragma once

#include <string>

#include "http/context.h"
#include "output/line_sink.h"

namespace pm::server {

// PM_ADMIN_TOKEN as the process started with it; empty when unset or empty.
std::string AdminTokenFromEnvironment();

// The stage that lets only requests carrying `token` (non-empty) go on to
// the handler of `route`, and answers 401 otherwise, writing the denial to
// `err`. The token is compared in constant time over its own length,
// whatever the length of what was presented.
http::Stage AdminTokenGuard(std::string token, std::string route, output::LineSink& err);

}  // namespace pm::server
