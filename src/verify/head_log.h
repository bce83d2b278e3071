// A signed head's "log <size>" line checked against a verified checkpoint.
// The line says how large the change log's latest checkpoint was when the
// head was signed. With the log at hand, pm-verify checks exactly this:
//
//   - the head opens with the trusted key and names its name (OpenHead);
//   - it has at most one "log" line, "log " and a decimal number without
//     sign or leading zeros that fits 64 bits;
//   - that size is at most the verified checkpoint's: a log once signed at
//     that size cannot have fewer entries now (a rollback otherwise);
//   - the log's root at that size, computed from the served tile hashes, is
//     proved a prefix of the checkpoint's tree (RFC 9162 consistency,
//     computed here from the same tiles), so the first <size> entries the
//     head speaks of are the ones the checkpoint covers.
//
// A head without a log line says nothing of the log, and passes with
// nothing checked against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "merkle/head.h"
#include "note/ed25519.h"
#include "tlog/checkpoint.h"
#include "tlog/integrate.h"

namespace pm::verify {

struct HeadAgainstLog {
  merkle::TreeHead head;
  std::optional<uint64_t> log_size;    // its log line, when it has one
  std::optional<tlog::Hash> log_root;  // the log's root at that size
};

// The signed head in text: the note itself, or a proof answer (JSON, as
// --save keeps it) whose "head" it takes.
[[nodiscard]] Result<std::string> HeadNoteOf(std::string_view text);

// The size of head's log line; nullopt without one. Errors: a malformed or
// repeated log line.
[[nodiscard]] Result<std::optional<uint64_t>> HeadLogSize(const merkle::TreeHead& head);

// Runs the checks above. hashes reads the tiles of the checkpoint's tree
// (its TreeSize() the checkpoint's size). Errors (kInvalidArgument) say
// which check failed; a rollback is named so.
[[nodiscard]] Result<HeadAgainstLog> CheckHeadAgainstLog(std::string_view head_note,
                                                         const note::Verifier& trusted,
                                                         const tlog::Checkpoint& checkpoint,
                                                         tlog::HashReader& hashes);

}  // namespace pm::verify
