/*
 * Turns a CORS configuration into two fixed header lists and builds the stage that puts one of
 * them on a response. The lists are made once, when the stage is built, and are only read
 * afterwards. At each request the Origin header decides whether anything is set, and the method
 * decides which list is used and whether the chain goes on.
 */
#include "http/cors.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace pm::http {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Trims and lower-cases each entry and drops repeats, keeping first places.
std::vector<std::string> Normalize(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string v = Trim(entry);
    // Lower-casing comes before the search, so "GET" and " get" count as one entry.
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::ranges::find(out, v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

// Upper-cases the first letter and each letter after a hyphen, and lower-cases the rest:
// "content-type" becomes "Content-Type".
std::string Canonical(std::string name) {
  bool upper = true;
  for (char& c : name) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return name;
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& v : list) {
    if (!out.empty()) out.push_back(',');
    out.append(v);
  }
  return out;
}

}  // namespace

CorsConfig ServiceCorsConfig() {
  CorsConfig c;
  c.allow_all_origins = true;
  c.allow_methods = {"DELETE", "PUT", "GET", "OPTIONS", "POST"};
  c.allow_headers = {"Origin", "Content-Length", "Content-Type"};
  c.allow_credentials = true;
  c.max_age = std::chrono::hours(12);
  return c;
}

CorsHeaders BuildCorsHeaders(const CorsConfig& config) {
  CorsHeaders h;
  std::vector<std::string> methods = Normalize(config.allow_methods);
  for (auto& m : methods) {
    // Normalize has lower-cased the methods to find repeats; this brings them back to upper case.
    std::ranges::transform(m, m.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  std::vector<std::string> headers = Normalize(config.allow_headers);
  for (auto& name : headers) name = Canonical(name);
  std::vector<std::string> exposed = Normalize(config.expose_headers);
  for (auto& name : exposed) name = Canonical(name);

  if (config.allow_all_origins) {
    h.normal.emplace_back("Access-Control-Allow-Origin", "*");
    h.preflight.emplace_back("Access-Control-Allow-Origin", "*");
  }
  if (config.allow_credentials) {
    h.normal.emplace_back("Access-Control-Allow-Credentials", "true");
    h.preflight.emplace_back("Access-Control-Allow-Credentials", "true");
  }
  if (!exposed.empty()) h.normal.emplace_back("Access-Control-Expose-Headers", Join(exposed));
  if (!methods.empty()) h.preflight.emplace_back("Access-Control-Allow-Methods", Join(methods));
  if (!headers.empty()) h.preflight.emplace_back("Access-Control-Allow-Headers", Join(headers));
  if (config.max_age.count() > 0) {
    // The count is in seconds: the 12 hours of ServiceCorsConfig are sent as "43200". A zero age
    // sends no header.
    h.preflight.emplace_back("Access-Control-Max-Age", std::to_string(config.max_age.count()));
  }
  return h;
}

Stage MakeCorsStage(const CorsConfig& config) {
  // Stage is a std::function and may be copied; the copies share this one read-only set.
  auto headers = std::make_shared<const CorsHeaders>(BuildCorsHeaders(config));
  return [headers](Context& c) {
    const auto origin = c.request().find(http::field::origin);
    // Returning without Next is enough to go on, since the loop in Context::Next runs the
    // following stage.
    if (origin == c.request().end() || origin->value().empty()) return;
    if (c.request().method() == http::verb::options) {
      for (const auto& [name, value] : headers->preflight) c.SetHeader(name, value);
      // The headers must be set by now: this marks the answer as written, with an empty body, and
      // no later stage runs.
      c.AbortWithStatus(200);
      return;
    }
    for (const auto& [name, value] : headers->normal) c.SetHeader(name, value);
  };
}

}  // namespace pm::http
