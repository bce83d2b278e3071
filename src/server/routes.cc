#include "server/handlers.h"
#include "server/handlers_dsu.h"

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
}

}  // namespace pm::server
