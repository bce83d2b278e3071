// The private key file: one line, the note private key form (note/ed25519.h),
// a final newline allowed. Only its owner may have any access to it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "note/ed25519.h"

namespace pm::note {

// The signer of the key file at path. Refuses, without reading the key, a
// path that cannot be opened, is not a regular file, or gives group or
// others any access; then a file over 4 KiB or a malformed key. Errors name
// the path and the reason, never the file's contents.
Result<Signer> ReadKeyFile(const std::string& path);

// Makes a new key named name and writes it to a new file at path with mode
// 0600. Never replaces a file: an existing path is an error. Gives the new
// key's verifier key string.
Result<std::string> CreateKeyFile(const std::string& path, std::string_view name);

}  // namespace pm::note
