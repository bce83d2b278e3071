#include "http/router.h"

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

void Router::Add(std::string_view method, std::string_view pattern, Stage handler,
                 std::vector<Stage> route_stages) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  std::vector<std::string_view> segs;
  Split(pattern, &segs);
  for (auto s : segs) r.segments.emplace_back(s);
  r.chain = middleware_;
  for (Stage& stage : route_stages) r.chain.push_back(std::move(stage));
  r.chain.push_back(std::move(handler));
  routes_.push_back(std::move(r));
}

const Route* Router::Find(std::string_view method, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>* params) const {
  std::vector<std::string_view> segs;
  if (!Split(path, &segs)) return nullptr;
  const Route* with_params = nullptr;
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    bool ok = true;
    bool has_param = false;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (!p.empty() && p.front() == ':') {
        ok = !segs[i].empty();
        has_param = true;
      } else {
        ok = p == segs[i];
      }
    }
    if (!ok) continue;
    if (!has_param) {
      with_params = &r;
      break;  // a static route wins over a parameter route
    }
    if (with_params == nullptr) with_params = &r;
  }
  if (with_params != nullptr && params != nullptr) {
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& p = with_params->segments[i];
      if (!p.empty() && p.front() == ':') params->emplace_back(p.substr(1), std::string(segs[i]));
    }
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
