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

void Router::Add(std::string_view method, std::string_view pattern, Stage handler) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  std::vector<std::string_view> segs;
  Split(pattern, &segs);
  for (auto s : segs) r.segments.emplace_back(s);
  for (const RouteStageFactory& factory : factories_) r.chain.push_back(factory(method, pattern));
  r.chain.push_back(std::move(handler));
  routes_.push_back(std::move(r));
}

const Route* Router::Find(std::string_view method, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>* params) const {
  std::vector<std::string_view> segs;
  if (!Split(path, &segs)) return nullptr;
  const Route* with_params = nullptr;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    const bool rest = !r.segments.empty() && r.segments.back().starts_with('*');
    if (rest ? segs.size() < r.segments.size() : segs.size() != r.segments.size()) continue;
    bool ok = true;
    bool has_param = false;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& p = r.segments[std::min(i, r.segments.size() - 1)];
      if (!p.empty() && (p.front() == ':' || p.front() == '*')) {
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
    const std::vector<std::string>& pattern = with_params->segments;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const std::string& p = pattern[i];
      if (p.starts_with(':')) params->emplace_back(p.substr(1), std::string(segs[i]));
      if (p.starts_with('*')) {
        // The rest of the path as sent, from this segment's start on.
        const size_t start = static_cast<size_t>(segs[i].data() - path.data());
        params->emplace_back(p.substr(1), std::string(path.substr(start)));
      }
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
