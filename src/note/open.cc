#include "note/open.h"

#include "note/format.h"

namespace pm::note {
namespace {

// How many of a note's other signers an error names.
constexpr size_t kNamedSigners = 3;

}  // namespace

Result<std::string> SignNote(std::string_view text, const Signer& signer) {
  if (text.empty() || text.back() != '\n') return InvalidArgumentError("note text does not end in a newline");
  auto sig = signer.Sign(text);
  if (!sig) return std::unexpected(std::move(sig.error()));
  std::string msg(text);
  msg.push_back('\n');
  msg.append(FormatSignatureLine(Signature{signer.name(), signer.key_id(), std::move(*sig)}));
  // The text must read back as the text: a blank line inside it would move
  // the split, a control byte would make the note malformed.
  auto parsed = ParseNote(msg);
  if (!parsed || parsed->text != text) return InvalidArgumentError("note text cannot be signed as it is");
  return msg;
}

Result<std::string> OpenNote(std::string_view msg, const Verifier& trusted) {
  auto note = ParseNote(msg);
  if (!note) return InvalidArgumentError("malformed note: " + note.error().message);
  bool verified = false;
  for (const Signature& s : note->signatures) {
    if (s.key_name != trusted.name() || s.key_id != trusted.key_id()) continue;
    if (!trusted.Verify(note->text, s.signature)) {
      return InvalidArgumentError("the signature by " + trusted.name() + " does not verify");
    }
    verified = true;
  }
  if (!verified) {
    // Name the key down to its ID: a note signed by another key of the same
    // name must not read as if the name were all that was wrong.
    std::string by;
    for (size_t k = 0; k < note->signatures.size() && k < kNamedSigners; ++k) {
      const Signature& s = note->signatures[k];
      by += (k == 0 ? "" : ", ") + s.key_name + "+" + KeyIdHex(s.key_id);
    }
    if (note->signatures.size() > kNamedSigners) {
      by += " and " + std::to_string(note->signatures.size() - kNamedSigners) + " more";
    }
    return InvalidArgumentError("the note carries no signature by the key " + trusted.name() + "+" +
                                KeyIdHex(trusted.key_id()) + "; it is signed by " + by);
  }
  return std::move(note->text);
}

}  // namespace pm::note
