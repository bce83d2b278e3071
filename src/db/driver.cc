#include "db/driver.h"

#include <mongoc/mongoc.h>

#include <cstdlib>

#include "db/reply_blocks.h"

namespace pm::db {
namespace {

void QuietDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

}  // namespace

void InitDriver() {
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  UseReplyBlocks();
  // Before mongoc_init, which may already warn.
  mongoc_log_set_handler(QuietDriverLog, nullptr);
  mongoc_init();
}

}  // namespace pm::db
