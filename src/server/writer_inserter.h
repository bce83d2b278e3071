// The writer injector: the middleware stage that puts the data point writer
// main picked (db/point_writer.h: the store's, or the change log's) into
// every request's key/value store under "WRITER", where the write handlers
// take it from.
#pragma once

#include "db/point_writer.h"
#include "http/context.h"

namespace pm::server {

inline constexpr const char* kWriterKey = "WRITER";

// The stage storing writer under "WRITER"; writer outlives every request.
http::Stage WriterInserter(db::PointWriter& writer);

// The writer stored under "WRITER"; a missing entry is a Panic (answered 500).
db::PointWriter& WriterFrom(const http::Context& c);

}  // namespace pm::server
