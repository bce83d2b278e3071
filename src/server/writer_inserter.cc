/*
 * Lends one writer to the handlers as a pointer in each request's store.
 */
#include "server/writer_inserter.h"

namespace pm::server {

http::Stage WriterInserter(db::PointWriter& writer) {
  db::PointWriter* w = &writer;
  return [w](http::Context& c) {
    c.Set(kWriterKey, w);
    c.Next();
  };
}

db::PointWriter& WriterFrom(const http::Context& c) {
  const std::any& v = c.MustGet(kWriterKey);
  // For another stored type this form of any_cast gives null instead of throwing.
  db::PointWriter* const* w = std::any_cast<db::PointWriter*>(&v);
  if (w == nullptr || *w == nullptr) throw http::Panic("\"WRITER\" does not hold a data point writer");
  return **w;
}

}  // namespace pm::server
