// The router and the dispatch plan over arbitrary methods and targets, with
// the service's route table and stub handlers. A route match must give back
// the path it matched; a redirect must lead to a registered route and keep
// the query; nothing may throw (Beast throws on over-long header values).
#include <sstream>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/dispatch.h"
#include "http/router.h"
#include "server/routes.h"

namespace {

using namespace pm::http;

const Router& Table() {
  static const Router router = [] {
    Router r;
    const Stage ok = [](Context& c) { c.JSON(200, "\"ok\""); };
    for (const pm::server::RouteEntry& route : pm::server::RouteTable()) {
      r.Add(route.method, route.pattern, ok);
    }
    return r;
  }();
  return router;
}

constexpr std::string_view kMethods[] = {"GET",  "POST",    "PUT",     "DELETE", "PATCH",
                                         "HEAD", "OPTIONS", "CONNECT", "get",    "BREW"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pm::fuzz::Check;
  if (size < 1) return 0;
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  const bool origin = (data[0] & 0x80) != 0;
  const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
  // Only what Beast's request-line parser lets through: no controls, no
  // space, no DEL.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return 0;
  }

  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  if (origin) req.set(http::field::origin, "http://x");
  const Router& router = Table();
  const Plan plan = MakePlan(router, req);
  const Response res = Execute(router, plan, req, "127.0.0.1");
  std::ostringstream wire;
  wire << res;  // the answer must be writable

  switch (plan.kind) {
    case Plan::Kind::kBadRequest:
      Check(res.result_int() == 400, "bad request not answered 400", target);
      break;
    case Plan::Kind::kRoute: {
      // Putting the parameters back into the pattern gives the decoded path.
      std::string rebuilt;
      size_t p = 0;
      for (const auto& seg : plan.match.route->segments) {
        rebuilt.push_back('/');
        if (!seg.empty() && seg[0] == '*') {
          // The rest of the path: non-empty segments, slashes kept.
          Check(p < plan.match.params.size(), "missing parameter", target);
          const std::string& v = plan.match.params[p++].second;
          Check(!v.empty() && v.front() != '/' && v.back() != '/' && v.find("//") == std::string::npos,
                "rest parameter has an empty segment", target);
          rebuilt += v;
        } else if (!seg.empty() && seg[0] == ':') {
          Check(p < plan.match.params.size(), "missing parameter", target);
          const std::string& v = plan.match.params[p++].second;
          Check(!v.empty() && v.find('/') == std::string::npos, "parameter is not one segment", target);
          rebuilt += v;
        } else {
          rebuilt += seg;
        }
      }
      Check(rebuilt == plan.path, "route does not give back the path", target);
      Check(res.result_int() == 200, "route not answered by its handler", target);
      break;
    }
    case Plan::Kind::kRedirect: {
      if (res.result_int() == 414) break;  // Location would not fit in a header
      Check(res.result_int() == (method == "GET" ? 301u : 307u), "redirect status", target);
      const std::string location(res[http::field::location]);
      const size_t q = location.find('?');
      const std::string lpath = location.substr(0, q);
      Check(q == std::string::npos ? plan.raw_query.empty()
                                   : location.substr(q + 1) == plan.raw_query,
            "redirect does not keep the query", target);
      auto decoded = PercentDecode(lpath, false);
      Check(decoded.has_value(), "redirect to an undecodable path", location);
      Check(router.Match(method, *decoded).kind == RouteMatch::Kind::kFound,
            "redirect leads to no route", location);
      break;
    }
    case Plan::Kind::kNoRoute:
      // HEAD answers carry no body.
      Check(res.result_int() == 404 && res.body() == (method == "HEAD" ? "" : "404 page not found"),
            "no route not 404", target);
      break;
  }
  return 0;
}
