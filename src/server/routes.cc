/*
 * Keeps the routes in one constant array that both registration and the latency lookup walk, so a
 * route's guard and latency buckets are declared beside its handler. RegisterRoutes hands each
 * entry to the router, and RouteLatency finds an entry again by its method and pattern. Since the
 * array never changes, lookups need no lock.
 */
#include "server/routes.h"

#include "server/admin_token.h"
#include "server/handlers_dsu.h"
#include "server/handlers_log.h"
#include "server/handlers_merkle.h"
#include "server/handlers_proof.h"

namespace pm::server {
namespace {

// Omitted trailing fields take RouteEntry's defaults, so an entry that wants kTree must spell out
// its access too.
constexpr RouteEntry kRoutes[] = {
    {"GET", "/manage/dropdb", DropDBHandler, Access::kAdminToken},

    {"GET", "/dsu/dataPoints", QueryDataPointsHandler},
    {"GET", "/dsu/count", CountDataPointsHandler},
    {"GET", "/dsu/ids", IdsDataPointsHandler},
    {"GET", "/dsu/dataPoints/:id", GetDataPointsHandler},
    {"DELETE", "/dsu/dataPoints/:id", DeleteDataPointsHandler},
    {"POST", "/dsu/dataPoints", PostDataPointsHandler},
    {"PUT", "/dsu/dataPoints/:id", PatchDataPointsHandler},
    {"GET", "/dsu/merkle/:id", GetTreeHashHandler, Access::kOpen, metrics::Latency::kTree},
    {"GET", "/dsu/merkle", RebuildTreeHandler, Access::kOpen, metrics::Latency::kTree},
    {"GET", "/dsu/merkle_view", ViewTreeHandler, Access::kOpen, metrics::Latency::kTree},
    {"GET", "/dsu/merkle_clear", ClearTreeHandler, Access::kAdminToken},
    {"GET", "/dsu/merkle_proof/:hash", GetTreeProofHandler, Access::kOpen,
     metrics::Latency::kTree},
    {"GET", "/dsu/merkle_head", GetTreeHeadHandler, Access::kOpen, metrics::Latency::kTree},
    {"GET", "/dsu/merkle_key", GetTreeKeyHandler},

    {"GET", "/dsu/log/checkpoint", GetLogCheckpointHandler},
    {"GET", "/dsu/log/tile/*path", GetLogTileHandler},
    {"GET", "/dsu/log/proof", GetLogProofHandler},
    {"GET", "/dsu/log/consistency", GetLogConsistencyHandler},
};

}  // namespace

std::span<const RouteEntry> RouteTable() { return kRoutes; }

metrics::Latency RouteLatency(std::string_view method, std::string_view pattern) {
  for (const RouteEntry& route : kRoutes) {
    // Compares the pattern's text, not a request's path: "/dsu/merkle/:id" gives kTree, while
    // "/dsu/merkle/12" matches no entry and gives kRequest.
    if (route.method == method && route.pattern == pattern) return route.latency;
  }
  return metrics::Latency::kRequest;
}

void RegisterRoutes(http::Router& router, std::string_view admin_token, output::LineSink& err) {
  for (const RouteEntry& route : kRoutes) {
    std::vector<http::Stage> guards;
    if (route.access == Access::kAdminToken && !admin_token.empty()) {
      // The token is copied because admin_token is only a view, which may end before the guard
      // first runs.
      guards.push_back(AdminTokenGuard(std::string(admin_token), std::string(route.pattern), err));
    }
    router.Add(route.method, route.pattern, route.handler, std::move(guards));
  }
}

}  // namespace pm::server
