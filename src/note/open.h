// Signing a note text and opening a signed note with one trusted key, by the
// rules of c2sp.org/signed-note: signatures by other keys (another name or
// another key ID) are passed over, a signature by the trusted key must
// verify, and at least one must.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "note/ed25519.h"

namespace pm::note {

// text (which must end in a newline and be a valid note text), a blank
// line, and the signature line of signer.
Result<std::string> SignNote(std::string_view text, const Signer& signer);

// The text of msg when msg is a well-formed note carrying a valid signature
// of trusted. The error says whether the note was malformed, unsigned by
// trusted (naming trusted and the note's signers, each by name and key ID),
// or signed by it with a signature that does not verify.
Result<std::string> OpenNote(std::string_view msg, const Verifier& trusted);

}  // namespace pm::note
