// pm-verify's check of the change log, as a client who trusts nothing but a
// verifier key and the checkpoint it saved last time:
//
//   1. the latest checkpoint must open with the key, name the key's name as
//      its origin and parse as a tlog-checkpoint; at size 0 its root must
//      be the empty log's, SHA-256 of nothing (RFC 6962);
//   2. against the saved checkpoint (if any) it must not be smaller, must
//      have the same root at the same size, and must be proved consistent
//      with it (RFC 9162 consistency proof from /dsu/log/consistency);
//   3. every entry bundle read is checked against the checkpoint's tile
//      hashes (tlog/bundle_check.h), from the newest back, so a change is
//      looked for only in entries the checkpoint covers;
//   4. when a change is asked for (a header id, optionally the SHA-256 of the
//      record as the service writes it), that change is settled from those
//      entries (verify/change_search.h), with what superseded or removed the
//      record later, if anything; its leaf hash is computed here from its
//      bytes, and its inclusion proof (/dsu/log/proof) must lead to the
//      checkpoint's root too;
//   5. when a signed head is given, its log line is checked against the
//      checkpoint (verify/head_log.h).
//
// Only after all of that is the latest checkpoint to be saved in place of
// the old one. The service is reached through fetch, so the check runs the
// same over HTTP and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/ed25519.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "verify/change_search.h"
#include "verify/head_log.h"
#include "verify/http_get.h"

namespace pm::verify {

// GETs a path under the log's prefix ("checkpoint", "proof?index=1&size=2").
using LogFetch = std::function<Result<HttpAnswer>(const std::string& path)>;

struct LogVerified {
  tlog::Checkpoint checkpoint;     // the latest, checked
  std::string checkpoint_note;     // its signed note: what to save
  std::optional<uint64_t> saved_size;  // the size it was proved consistent with
  std::optional<uint64_t> index;   // where the change was found
  std::optional<tlog::LogEntry> entry;
  // With a digest: the later entry that superseded or removed the record.
  std::optional<IndexedEntry> ended_by;
  std::optional<HeadAgainstLog> head;  // when a head was given
};

// The checkpoint of a signed note, opened with trusted. Errors say whether
// the note did not open, named another origin, did not parse or is empty
// with another root than the empty log's.
[[nodiscard]] Result<tlog::Checkpoint> OpenCheckpoint(std::string_view note,
                                                      const note::Verifier& trusted);

// Runs the checks above. saved_note is the state file's text (nullopt: no
// state yet, the latest is trusted on first use); head_note a signed head
// whose log line to check. Errors
// (kInvalidArgument for a failed check; kUnavailable, kNotFound or, for a
// tile missing or of the wrong length, kInternal when the service did not
// answer as needed) say exactly what failed; a rollback is named so.
[[nodiscard]] Result<LogVerified> CheckLog(const LogFetch& fetch, const note::Verifier& trusted,
                                           const std::optional<std::string>& saved_note,
                                           const std::optional<ChangeQuery>& change,
                                           const std::optional<std::string>& head_note =
                                               std::nullopt);

}  // namespace pm::verify
