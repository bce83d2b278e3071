// Bson: the RAII owner of one libbson document. Every bson_t the service builds
// or copies lives in one of these, so no path can leak or double-free it.
#pragma once

#include <bson/bson.h>

#include <memory>

namespace pm::db {

class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  // Takes ownership of a document allocated by libbson (bson_new, bson_copy...).
  explicit Bson(bson_t* adopt) : doc_(adopt) {}
  // A deep copy of a document owned elsewhere (a cursor's current document).
  static Bson Copy(const bson_t* doc) { return Bson(bson_copy(doc)); }

  bson_t* get() { return doc_.get(); }
  const bson_t* get() const { return doc_.get(); }

 private:
  struct Deleter {
    void operator()(bson_t* d) const { bson_destroy(d); }
  };
  std::unique_ptr<bson_t, Deleter> doc_;
};

}  // namespace pm::db
