// The data point handlers (create, replace, delete, the reads) and the
// database reset. Each takes the database handle from "MGO" and works on the
// collection "dataPoints" through db/data_point_store.h.
#pragma once

#include "http/context.h"

namespace pm::server {

void PostDataPointsHandler(http::Context& c);
void PatchDataPointsHandler(http::Context& c);
void DeleteDataPointsHandler(http::Context& c);

void QueryDataPointsHandler(http::Context& c);
void IdsDataPointsHandler(http::Context& c);
void CountDataPointsHandler(http::Context& c);
void GetDataPointsHandler(http::Context& c);

void DropDBHandler(http::Context& c);

}  // namespace pm::server
