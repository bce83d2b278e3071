#include "http/router.h"

#include <algorithm>

namespace pm::http {
namespace {

// Splits "/a/b" into {"a", "b"}; the leading slash is required.
bool Split(std::string_view path, std::vector<std::string_view>* out) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out->push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void Router::Use(Stage stage) {
  UseForEachRoute([stage](std::string_view, std::string_view) { return stage; });
}

void Router::UseForEachRoute(RouteStageFactory factory) {
  middleware_.push_back(factory("", ""));
  factories_.push_back(std::move(factory));
}

void Router::Add(std::string_view method, std::string_view pattern, Stage handler,
                 std::vector<Stage> route_stages) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  std::vector<std::string_view> segs;
  Split(pattern, &segs);
  for (auto s : segs) r.segments.emplace_back(s);
  for (const RouteStageFactory& factory : factories_) r.chain.push_back(factory(method, pattern));
  for (Stage& stage : route_stages) r.chain.push_back(std::move(stage));
  r.chain.push_back(std::move(handler));
  routes_.push_back(std::move(r));
}

namespace {

// Calls visit(pattern segment, path segment) for each pair while it gives
// true; whether both had the same number of segments and every visit agreed.
// The path's leading slash is required. A last pattern segment "*name" is
// visited once with the rest of the path as sent, which must have one or more
// segments, none empty. Walks the path in place: a request takes no
// allocation to be matched.
template <class Visit>
bool WalkSegments(const Route& r, std::string_view path, Visit visit) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  for (const std::string& pattern : r.segments) {
    if (pattern.starts_with('*')) {
      if (path.empty() || path.back() == '/' || path.find("//") != std::string_view::npos) {
        return false;
      }
      return visit(pattern, path);
    }
    const size_t slash = path.find('/');
    if (!visit(pattern, path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return &pattern == &r.segments.back();
    path.remove_prefix(slash + 1);
  }
  return false;  // the path has more segments than the pattern
}

bool IsParam(const std::string& pattern) {
  return !pattern.empty() && (pattern.front() == ':' || pattern.front() == '*');
}

}  // namespace

const Route* Router::Find(std::string_view method, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>* params) const {
  const Route* with_params = nullptr;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    bool has_param = false;
    const bool ok = WalkSegments(r, path, [&](const std::string& pattern, std::string_view seg) {
      if (!IsParam(pattern)) return pattern == seg;
      has_param = true;
      return !seg.empty();
    });
    if (!ok) continue;
    if (!has_param) {
      with_params = &r;
      break;  // a static route wins over a parameter route
    }
    if (with_params == nullptr) with_params = &r;
  }
  if (with_params != nullptr && params != nullptr) {
    WalkSegments(*with_params, path, [&](const std::string& pattern, std::string_view seg) {
      if (IsParam(pattern)) params->emplace_back(pattern.substr(1), std::string(seg));
      return true;
    });
  }
  return with_params;
}

RouteMatch Router::Match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (const Route* r = Find(method, path, &m.params)) {
    m.kind = RouteMatch::Kind::kFound;
    m.route = r;
    return m;
  }
  if (method != "CONNECT" && path != "/" && !path.empty()) {
    const bool strip = path.back() == '/';
    const std::string other =
        strip ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    if (Find(method, other, nullptr) != nullptr) {
      m.kind = RouteMatch::Kind::kRedirect;
      m.strip_slash = strip;
    }
  }
  return m;
}

}  // namespace pm::http
