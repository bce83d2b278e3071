// A change log entry: a compact JSON object written by json::JsonWriter with
// its members in this fixed order, absent members left out. Version 2, the
// one the service writes, begins with "v":2 and carries what a reader needs
// to replay the store's records and the tree from the log alone:
//
//   {"v":2,"kind":K,"id":I,"to":N,"oid":O,"seq":S,"created":C,
//    "size":Z,"root":R,"log":G,"before":B,"after":A,"leaf":L,"time":T}
//
// Version 1 (no "v", no "oid", no "created") stays readable:
//
//   {"kind":K,"id":I,"to":N,"seq":S,"before":B,"after":A,"leaf":L,"time":T}
//
//   v       2; absent in version 1
//   oid     the data point's _id, 24 lower-case hex digits (version 2 only)
//   created the creation instant of the record written (create, replace) or
//           removed (delete), milliseconds since the Unix epoch, UTC, an
//           integer from -2^53 to 2^53 (version 2 only)
//   kind    "create" | "replace" | "delete" | "drop" | "void" | "baseline" |
//           "head"
//   id      the data point's header id (string); absent for "drop"; for a
//           replace, the id of the record replaced
//   to      a replace's record written, when its header id is not id (the
//           record moved from id to N); absent otherwise
//   seq     the change's sequence number, decimal, 0..2^53
//   before  lower-case hex digest of the record before the change, or absent
//   after   lower-case hex digest of the record after the change, or absent
//           (version 2: of its stored document form, db::CanonicalRecord;
//           version 1: of its JSON as the read routes wrote it)
//   leaf    lower-case hex leaf hash of the integrity tree, or absent
//   size    a head's tree size: the leaves of the integrity tree it signed
//           (version 2 only)
//   root    that tree's root, 64 lower-case hex digits (version 2 only)
//   log     the log size the tree was derived at: the first log entries
//           (version 2 only)
//   time    RFC 3339 UTC: 2026-01-02T03:04:05Z or with a fraction of 1 to 9
//           digits, 2026-01-02T03:04:05.123Z
//
// A "head" entry records a signed head of the integrity tree: the tree
// derived from the first `log` entries had `size` leaves and this root. It
// is nobody's change.
//
// A "void" entry says that the entry with its id and seq, published earlier,
// stands for a data write that did not happen. A "baseline" entry carries
// what a create does, for a record the store held when the log started. Which members each kind
// carries is the writer's rule (docs/log.md); the codec checks the syntax.
//
// An entry bundle (tlog-tiles) is the entries, each as a big-endian uint16
// length followed by that many bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlog/hash.h"

namespace pm::tlog {

enum class EntryKind { kCreate, kReplace, kDelete, kDrop, kVoid, kBaseline, kHead };

struct LogEntry {
  EntryKind kind = EntryKind::kCreate;
  std::optional<std::string> id;
  std::optional<std::string> to;
  uint64_t seq = 0;
  std::optional<Hash> before;  // 32 bytes each when present
  std::optional<Hash> after;
  std::optional<Hash> leaf;
  std::string time;
  int version = 1;                 // 1 or 2; oid and created only in 2
  std::optional<std::string> oid = std::nullopt;  // 24 lower-case hex digits
  std::optional<int64_t> created = std::nullopt;
  // A head's (version 2 only): its tree size, root (32 bytes) and log size.
  std::optional<uint64_t> tree_size = std::nullopt;
  std::optional<Hash> root = std::nullopt;
  std::optional<uint64_t> log_size = std::nullopt;

  bool operator==(const LogEntry&) const = default;
};

// The entry version the service writes.
inline constexpr int kEntryVersion = 2;

// "create", "replace", ...
std::string_view EntryKindName(EntryKind kind);

// The entry's text, as above. The caller gives hashes of 32 bytes and a
// time of the form above.
std::string FormatEntry(const LogEntry& entry);

// Reads an entry back, accepting only the exact bytes FormatEntry writes for
// some entry: members in order, no blanks, canonical string escapes, no
// unknown member, hashes of 64 lower-case hex digits. The error
// (kInvalidArgument) says what failed.
[[nodiscard]] Result<LogEntry> ParseEntry(std::string_view text);

// The largest entry a bundle can hold.
inline constexpr size_t kMaxBundledEntry = 65535;

// The length of the longest entry of a change of header id id (moved to
// to, when given): a version 2 replace with every member at its longest
// (oid, the largest seq, created -2^53, all three hashes, a time with nine
// fraction digits), escaping
// included. Every entry the log writes for that change is at most this long.
size_t LargestEntrySize(std::string_view id, std::optional<std::string_view> to = std::nullopt);

// The bundle of entries. Errors: kInvalidArgument for an entry longer than
// kMaxBundledEntry.
[[nodiscard]] Result<std::string> EntryBundle(std::span<const std::string> entries);

// The entries of a bundle. Errors: kInvalidArgument for a length prefix that
// runs past the end, or a bundle of more than 256 entries.
[[nodiscard]] Result<std::vector<std::string>> ParseEntryBundle(std::string_view bundle);

}  // namespace pm::tlog
