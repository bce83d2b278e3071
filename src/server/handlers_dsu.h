// The data point handlers (create, replace, delete, the reads) and the
// database reset. Each takes the database handle from "MGO" and works on the
// collection "dataPoints" in the record forms of data_point.h.
#pragma once

#include "server/context.h"

namespace pm::server {

void PostDataPointsHandler(Context& c);
void PatchDataPointsHandler(Context& c);
void DeleteDataPointsHandler(Context& c);

void QueryDataPointsHandler(Context& c);
void IdsDataPointsHandler(Context& c);
void CountDataPointsHandler(Context& c);
void GetDataPointsHandler(Context& c);

void DropDBHandler(Context& c);

}  // namespace pm::server
