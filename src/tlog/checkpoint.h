// The checkpoint note text of the change log (c2sp.org/tlog-checkpoint):
//
//   <origin>            the log's name: the signing key's name
//   <size>              decimal, no leading zeros (0 for the empty log)
//   <root>              standard Base64 of the 32-byte RFC 6962 root
//   [<extension>]...    optional non-empty lines, opaque to clients
//
// every line ending in a newline. It is what the signed note (note/) covers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlog/hash.h"

namespace pm::tlog {

struct Checkpoint {
  std::string origin;
  uint64_t size = 0;
  Hash root;
  std::vector<std::string> extensions;  // whole lines, without their newline
};

// The note text of checkpoint. The caller gives a non-empty origin without
// a newline, a 32-byte root and non-empty extension lines without newlines.
std::string FormatCheckpoint(const Checkpoint& checkpoint);

// Reads a checkpoint text back, refusing anything FormatCheckpoint would
// not write: an empty origin, a size with a sign, a leading zero or beyond
// 2^64 - 1, a root that is not canonical Base64 of 32 bytes, an empty
// extension line, a missing final newline. The error says which line.
[[nodiscard]] Result<Checkpoint> ParseCheckpoint(std::string_view text);

}  // namespace pm::tlog
