// Router: maps a method and a decoded path to a route and its parameters, or
// to a trailing-slash redirect, or to nothing. It is pure (no sockets, no
// output), fixed before serving starts and only read afterwards.
//
// Patterns are "/"-separated segments; a ":name" segment matches exactly one
// non-empty segment, and a "*name" segment, last in its pattern only, matches
// the rest of the path: one or more non-empty segments, given as one
// parameter with their slashes ("0/x001/234" for /tile/*path). No case correction and no path cleaning: "/DSU/count" and
// "//dsu/count" match nothing. A path that matches under another method only
// is "no match" (answered 404 by the caller, never 405).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace pm::http {

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  // The whole chain of this route: the middleware, the route's own stages,
  // then the handler.
  std::vector<Stage> chain;
};

struct RouteMatch {
  enum class Kind { kFound, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  // For kRedirect: true when the slash is to be removed, false when added.
  bool strip_slash = false;
};

// Makes a middleware stage for one route from its method and pattern, once,
// when the route is added (so that what the stage needs per route is looked
// up then and not per request). Both are "" for the chain of requests that
// match no route.
using RouteStageFactory = std::function<Stage(std::string_view method, std::string_view pattern)>;

class Router {
 public:
  // Adds a middleware stage; it applies to routes added after it.
  void Use(Stage stage);
  // Adds a middleware stage made for each route; it applies to routes added
  // after it.
  void UseForEachRoute(RouteStageFactory factory);
  // Adds a route; `route_stages` run after the middleware and before the
  // handler, for this route only.
  void Add(std::string_view method, std::string_view pattern, Stage handler,
           std::vector<Stage> route_stages = {});

  RouteMatch Match(std::string_view method, std::string_view path) const;

  // The middleware chain without a handler, for requests that match no route.
  const std::vector<Stage>& middleware() const { return middleware_; }

 private:
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<RouteStageFactory> factories_;
  std::vector<Stage> middleware_;  // the factories' stages for no route
  std::vector<Route> routes_;
};

// A route group: a path prefix under which routes are registered.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void GET(std::string_view path, Stage h) { router_.Add("GET", prefix_ + std::string(path), std::move(h)); }
  void POST(std::string_view path, Stage h) { router_.Add("POST", prefix_ + std::string(path), std::move(h)); }
  void PUT(std::string_view path, Stage h) { router_.Add("PUT", prefix_ + std::string(path), std::move(h)); }
  void DELETE(std::string_view path, Stage h) { router_.Add("DELETE", prefix_ + std::string(path), std::move(h)); }

 private:
  Router& router_;
  std::string prefix_;
};

}  // namespace pm::http
