// The route table: every route of the service with its handler. Handlers are
// plain functions of the request context and take the database handle from
// the context's store under "MGO".
#pragma once

#include "server/router.h"

namespace pm::server {

// Registers the groups "/manage" and "/dsu" and their routes, in table order.
void RegisterRoutes(Router& router);

}  // namespace pm::server
