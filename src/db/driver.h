// InitDriver: readies the MongoDB C driver for the process, once, before any
// other call of this folder.
#pragma once

namespace pm::db {

// Silences the driver's own log (standard error carries only the service's
// messages), turns off its shared-memory counters unless the environment asks
// for them (they leave a /dev/shm file behind for every process that does not
// end through mongoc_cleanup, which this service never does), gives the
// driver its allocator (db/reply_blocks.h), and starts the driver.
void InitDriver();

}  // namespace pm::db
