// How many data points one reply of the database can hold, which bounds what
// a negative list limit may ask for. A limit of -n asks for at most n
// documents, all in the first reply; a reply holds at most 16 MiB, and no
// data point the service stores is smaller than the document of an all-zero
// record with its owner and "_id". So asking for more than
// kMaxDataPointsPerReply changes no answer, while a database that reserves
// room for the whole batch up front (FerretDB does) could be made to reserve
// gigabytes by one request.
#pragma once

#include <cstdint>

namespace pm::db {

inline constexpr int64_t kMaxReplyBytes = 16 * 1024 * 1024;

// The document form of a record with every field zero, the acting user as
// owner and an "_id" (tests/db/list_paging_test.cc checks it against
// ToDocument).
inline constexpr int64_t kSmallestDataPointBytes = 291;

inline constexpr int64_t kMaxDataPointsPerReply = kMaxReplyBytes / kSmallestDataPointBytes;

}  // namespace pm::db
