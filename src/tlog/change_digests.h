// The digests a change's intent carries (docs/log.md, Entries): of the
// record's canonical bytes (its stored document form), and of its leaf in
// the integrity tree.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "db/log_storage.h"
#include "records/data_point.h"

namespace pm::tlog {

// Lower-case hex SHA-256 of the record's canonical bytes
// (db::CanonicalRecord): the digest of version 2 entries. Fails for a record
// that cannot be stored.
[[nodiscard]] Result<std::string> RecordDigest(const records::DataPoint& dp);

// Lower-case hex SHA-256 of the record's JSON as the read routes write it
// (in the process's time zone): the digest of version 1 entries, which
// intents stored before version 2 still carry.
std::string JsonRecordDigest(const records::DataPoint& dp);

// Lower-case hex of the record's leaf hash in the integrity tree.
std::string LeafDigest(const records::DataPoint& dp);

// The record's creation instant as entries carry it: UTC milliseconds.
int64_t CreatedMillis(const records::DataPoint& dp);

// Fills in what a version 2 entry says of the records a change replaces
// (before) and writes (after): their digests, and the leaf and creation
// instant of the one written, or of the one removed when none is.
[[nodiscard]] Status DescribeChange(db::LogIntent& intent, const records::DataPoint* before,
                                    const records::DataPoint* after);

}  // namespace pm::tlog
