// pm-verify's check of the change log, as a client who trusts nothing but a
// verifier key and the checkpoint it saved last time:
//
//   1. the latest checkpoint must open with the key, name the key's name as
//      its origin and parse as a tlog-checkpoint; at size 0 its root must
//      be the empty log's, SHA-256 of nothing (RFC 6962);
//   2. against the saved checkpoint (if any) it must not be smaller, must
//      have the same root at the same size, and must be proved consistent
//      with it (RFC 9162 consistency proof from /dsu/log/consistency);
//   3. when a change is asked for (a header id, optionally the SHA-256 of the
//      record as the service writes it), the latest entry of that id (with
//      that digest as its "after"; a replace that moved a record to another
//      header id, named by its "to", is a change of both ids, and its
//      "after" is the new id's record) is looked for in the entry bundles, its
//      leaf hash computed here from its bytes, and its inclusion proof
//      (/dsu/log/proof) must lead to the checkpoint's root.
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
#include "verify/http_get.h"

namespace pm::verify {

// GETs a path under the log's prefix ("checkpoint", "proof?index=1&size=2").
using LogFetch = std::function<Result<HttpAnswer>(const std::string& path)>;

struct ChangeQuery {
  std::string id;
  std::optional<tlog::Hash> after;  // the record's SHA-256, when known
};

struct LogVerified {
  tlog::Checkpoint checkpoint;     // the latest, checked
  std::string checkpoint_note;     // its signed note: what to save
  std::optional<uint64_t> saved_size;  // the size it was proved consistent with
  std::optional<uint64_t> index;   // where the change was found
  std::optional<tlog::LogEntry> entry;
};

// The checkpoint of a signed note, opened with trusted. Errors say whether
// the note did not open, named another origin, did not parse or is empty
// with another root than the empty log's.
[[nodiscard]] Result<tlog::Checkpoint> OpenCheckpoint(std::string_view note,
                                                      const note::Verifier& trusted);

// Runs the checks above. saved_note is the state file's text (nullopt: no
// state yet, the latest is trusted on first use). Errors
// (kInvalidArgument for a failed check, kUnavailable when the service did
// not answer as needed) say exactly what failed; a rollback is named so.
[[nodiscard]] Result<LogVerified> CheckLog(const LogFetch& fetch, const note::Verifier& trusted,
                                           const std::optional<std::string>& saved_note,
                                           const std::optional<ChangeQuery>& change);

}  // namespace pm::verify
