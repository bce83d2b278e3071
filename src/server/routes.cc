#include "server/handlers.h"
#include "server/handlers_dsu.h"
#include "server/handlers_merkle.h"
#include "server/handlers_proof.h"

namespace pm::server {

void RegisterRoutes(Router& router) {
  RouteGroup adm(router, "/manage");
  adm.GET("/dropdb", DropDBHandler);

  RouteGroup dsu(router, "/dsu");
  dsu.GET("/dataPoints", QueryDataPointsHandler);
  dsu.GET("/count", CountDataPointsHandler);
  dsu.GET("/ids", IdsDataPointsHandler);
  dsu.GET("/dataPoints/:id", GetDataPointsHandler);
  dsu.DELETE("/dataPoints/:id", DeleteDataPointsHandler);
  dsu.POST("/dataPoints", PostDataPointsHandler);
  dsu.PUT("/dataPoints/:id", PatchDataPointsHandler);
  dsu.GET("/merkle/:id", GetTreeHashHandler);
  dsu.GET("/merkle", RebuildTreeHandler);
  dsu.GET("/merkle_view", ViewTreeHandler);
  dsu.GET("/merkle_clear", ClearTreeHandler);
  dsu.GET("/merkle_proof/:hash", GetTreeProofHandler);
  dsu.GET("/merkle_head", GetTreeHeadHandler);
  dsu.GET("/merkle_key", GetTreeKeyHandler);
}

}  // namespace pm::server
