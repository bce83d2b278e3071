// The record pm-verify log --record is given: the file holds either the
// record's canonical bytes (its stored document form, docs/log.md) or its
// JSON as GET /dsu/dataPoints/:id answers it, from which the canonical
// bytes are rebuilt. A BSON document begins with its own length and ends
// in a NUL byte, which no JSON text does, so the two are told apart by
// their bytes alone.
#pragma once

#include <string_view>

#include "base/error.h"
#include "tlog/hash.h"

namespace pm::verify {

// Whether bytes are one BSON document: their first four bytes, a
// little-endian length, count them all, and the last is NUL.
[[nodiscard]] bool IsCanonicalForm(std::string_view bytes);

// The record digest of version 2 entries (SHA-256 of the canonical bytes)
// of the record in bytes. Errors (kInvalidArgument) say why JSON is not a
// record: the binding's reason.
[[nodiscard]] Result<tlog::Hash> RecordDigestOf(std::string_view bytes);

}  // namespace pm::verify
