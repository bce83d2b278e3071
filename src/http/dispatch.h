// Dispatch: what happens to one parsed request, apart from sockets. It reads
// the target, matches the route and then either answers a trailing-slash
// redirect (no chain, no log), or runs the route's chain, or runs the chain
// without a handler and answers 404. Pure enough to be tested with a table.
#pragma once

#include <string>

#include "http/context.h"
#include "http/router.h"

namespace pm::http {

struct Plan {
  enum class Kind { kBadRequest, kRedirect, kRoute, kNoRoute };
  Kind kind = Kind::kBadRequest;
  RouteMatch match;
  std::string path;          // decoded
  std::string_view raw_path;  // as sent
  std::string_view raw_query;
  // True when no database work can follow (no route, or a CORS preflight),
  // so the request may run on the I/O thread instead of a worker.
  bool cheap = false;
};

Plan MakePlan(const Router& router, const Request& req);

// Runs the plan and gives the complete response (keep-alive not yet set).
// `reservation` is what the handlers' answers reserve their memory through
// (Context::Reserve); empty: no budget.
Response Execute(const Router& router, const Plan& plan, const Request& req,
                 std::string remote_address, Context::Reservation reservation = {});

}  // namespace pm::http
