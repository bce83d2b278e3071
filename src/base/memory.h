// Giving freed heap memory back to the system. glibc keeps what a large
// request freed in its arenas (one per thread that allocated it), so the
// resident size would stay at the request's peak for good; after one that
// freed many megabytes, trimming brings it back near idle at the cost of a
// walk over the free lists (about a millisecond).
#pragma once

#include <malloc.h>

namespace pm {

inline void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace pm
