// The state note text: what a signed head of the integrity tree says.
//
//   <origin> state           the origin (the signing key's name), a blank, "state"
//   pm-merkle-sha256-v1      the tree algorithm (merkle/proof.h)
//   <tree size>              decimal, no leading zeros, at least 1
//   <root>                   standard Base64 of the 32-byte root
//   <time>                   RFC 3339 UTC, when signed: 2026-01-02T03:04:05Z
//   [<word> <value>]...      optional extension lines
//
// Every line ends in a newline, the last one included; the text is what the
// C2SP signed-note signature covers (note/). Its second line is not a number,
// so no tlog-checkpoint parser takes it for a checkpoint: the root is not an
// RFC 6962 root, and trees are rebuilt rather than only appended to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "merkle/sha256.h"

namespace pm::merkle {

struct TreeHead {
  std::string origin;
  uint64_t tree_size = 0;
  Hash root;
  std::string time;
  std::vector<std::string> extensions;  // whole lines, without their newline
};

// The note text of head. The caller gives a valid head (the origin a key
// name, a 32-byte root, extension lines of the form "<word> <value>").
std::string FormatHeadText(const TreeHead& head);

// Reads a note text back, refusing anything FormatHeadText would not write
// (a leading zero, a root of another length, non-canonical Base64, a time
// that is not RFC 3339 UTC). The error says which line failed.
Result<TreeHead> ParseHeadText(std::string_view text);

// t in RFC 3339 UTC to the second: 2026-01-02T03:04:05Z.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace pm::merkle
