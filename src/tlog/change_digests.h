// The digests a change's intent carries (docs/log.md, Entries): of the
// record as the read routes write it, and of its leaf in the integrity tree.
#pragma once

#include <string>

#include "records/data_point.h"

namespace pm::tlog {

// Lower-case hex SHA-256 of the record's JSON, as the read routes write it.
std::string RecordDigest(const records::DataPoint& dp);

// Lower-case hex of the record's leaf hash in the integrity tree.
std::string LeafDigest(const records::DataPoint& dp);

}  // namespace pm::tlog
