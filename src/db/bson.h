// Bson: the RAII owner of one libbson document. Every bson_t the service builds
// or copies lives in one of these, so no path can leak or double-free it.
#pragma once

#include <bson/bson.h>


namespace pm::db {

class Bson {
 public:
  Bson() : doc_(bson_new()) {}
  // Takes ownership of a document allocated by libbson (bson_new, bson_copy...).
  explicit Bson(bson_t* adopt) : doc_(adopt) {}
  // A deep copy of a document owned elsewhere (a cursor's current document).
  static Bson Copy(const bson_t* doc) { return Bson(bson_copy(doc)); }

  ~Bson() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  Bson(Bson&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
  Bson& operator=(Bson&& o) noexcept {
    if (this != &o) {
      if (doc_ != nullptr) bson_destroy(doc_);
      doc_ = o.doc_;
      o.doc_ = nullptr;
    }
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;  // owned; null only after a move
};

// A reply document that a driver call fills in (the driver initialises it
// again itself; an empty inline document owns no memory, so nothing leaks).
class DriverReply {
 public:
  DriverReply() { bson_init(&doc_); }
  ~DriverReply() { bson_destroy(&doc_); }
  DriverReply(const DriverReply&) = delete;
  DriverReply& operator=(const DriverReply&) = delete;

  bson_t* get() { return &doc_; }

 private:
  bson_t doc_;
};

}  // namespace pm::db
