// The witnesses of the change log, as one text file read by the service
// (PM_WITNESSES: whom to ask for cosignatures) and by pm-verify (--policy:
// whose cosignatures a checkpoint must carry). One item a line; blank lines
// and lines starting with # are passed over:
//
//   witness <cosigner key> [<URL prefix>]
//   quorum <n>
//   max-age <n>(s|m|h|d)
//
// The cosigner key is a c2sp.org/signed-note verifier key of type 0x04, the
// Ed25519 cosignature/v1 of c2sp.org/tlog-cosignature (litewitness prints
// it as its vkey); no other cosignature type is taken. The URL prefix is
// where the witness answers <prefix>/add-checkpoint (c2sp.org/tlog-witness);
// the service needs it for every witness, pm-verify passes it over. quorum
// is how many distinct listed witnesses must have cosigned a checkpoint
// (1 to the number listed); max-age the oldest cosignature accepted. The
// service refreshes its cosignatures well within max-age, so give both
// sides the same file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/ed25519.h"

namespace pm::note {

struct Witness {
  note::Verifier key;  // type 0x04; its name is the witness's name
  std::optional<std::string> url;  // the prefix, without a final slash
};

struct WitnessList {
  std::vector<Witness> witnesses;  // distinct names and keys
  size_t quorum = 0;
  std::chrono::seconds max_age{0};
};

// Reads the file's text. Every item is required once (witness at least
// once); an unknown item, a malformed key or number, a witness listed twice
// (by name or by key) or a quorum above the witnesses listed is refused,
// naming the line.
[[nodiscard]] Result<WitnessList> ParseWitnessList(std::string_view text);

// The same, from the file at path; the error names the path.
[[nodiscard]] Result<WitnessList> ReadWitnessList(const std::string& path);

}  // namespace pm::note
