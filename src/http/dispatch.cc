#include "http/dispatch.h"

namespace pm::http {
namespace {

Response Empty(const Request& req, http::status status) {
  Response res(status, req.version());
  res.prepare_payload();
  return res;
}

}  // namespace

Plan MakePlan(const Router& router, const Request& req) {
  Plan plan;
  std::string_view target = req.target();
  // Absolute form (GET http://host/path): keep the path and query only.
  if (const size_t scheme = target.find("://");
      !target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return plan;
  const size_t q = target.find('?');
  plan.raw_path = target.substr(0, q);
  plan.raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  auto decoded = PercentDecode(plan.raw_path, false);
  if (!decoded) return plan;
  plan.path = std::move(*decoded);

  plan.match = router.Match(req.method_string(), plan.path);
  switch (plan.match.kind) {
    case RouteMatch::Kind::kFound:
      plan.kind = Plan::Kind::kRoute;
      plan.cheap = req.method() == http::verb::options &&
                   !req[http::field::origin].empty();
      break;
    case RouteMatch::Kind::kRedirect:
      plan.kind = Plan::Kind::kRedirect;
      plan.cheap = true;
      break;
    case RouteMatch::Kind::kNotFound:
      plan.kind = Plan::Kind::kNoRoute;
      plan.cheap = true;
      break;
  }
  return plan;
}

Response Execute(const Router& router, const Plan& plan, const Request& req,
                 std::string remote_address, Context::Reservation reservation) {
  switch (plan.kind) {
    case Plan::Kind::kBadRequest:
      return Empty(req, http::status::bad_request);
    case Plan::Kind::kRedirect: {
      std::string location(plan.raw_path);
      if (plan.match.strip_slash) {
        // The slash that the decoded path ends with may have been sent as
        // "%2F": remove all of it, not just its last character.
        if (location.back() == '/') {
          location.pop_back();
        } else if (location.size() >= 3 && location[location.size() - 3] == '%') {
          location.resize(location.size() - 3);
        }
      } else {
        location.push_back('/');
      }
      if (!plan.raw_query.empty()) {
        location.push_back('?');
        location.append(plan.raw_query);
      }
      // Beast cannot hold a header value beyond 65533 bytes (it would throw).
      if (location.size() > 65533) return Empty(req, http::status::uri_too_long);
      Response res = Empty(req, req.method() == http::verb::get
                                    ? http::status::moved_permanently
                                    : http::status::temporary_redirect);
      res.set(http::field::location, location);
      return res;
    }
    case Plan::Kind::kRoute:
    case Plan::Kind::kNoRoute:
      break;
  }

  Context c(req, plan.path, plan.raw_query, std::move(remote_address));
  c.SetReservation(std::move(reservation));
  if (plan.kind == Plan::Kind::kRoute) {
    for (const auto& [k, v] : plan.match.params) c.SetParam(k, v);
    c.RunChain(plan.match.route->chain);
  } else {
    c.SetStatus(404);
    c.RunChain(router.middleware());
    if (!c.written() && c.status() == 404) c.Text(404, "text/plain", "404 page not found");
  }
  Response res = std::move(c.response());
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    // A HEAD answer announces the length of the body it leaves out; sending
    // the body would be read as the start of the next answer on the connection.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

}  // namespace pm::http
