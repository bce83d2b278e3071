// The route table: every route of the service with its handler, declared once
// as data. Start registers it; the router's tests and fuzz target take the
// methods and patterns from it. Handlers are plain functions of the request
// context and take the database handle from the context's store under "MGO".
#pragma once

#include <span>
#include <string_view>

#include "http/context.h"
#include "http/router.h"

namespace pm::server {

struct RouteEntry {
  std::string_view method;
  std::string_view pattern;  // the whole path, group prefix ("/manage", "/dsu") included
  void (*handler)(http::Context&);
};

// The routes in registration order.
std::span<const RouteEntry> RouteTable();

// Adds every route of the table to router, in table order.
void RegisterRoutes(http::Router& router);

}  // namespace pm::server
