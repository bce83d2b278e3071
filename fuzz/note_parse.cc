// The signed-note parser and the state note text. Whatever ParseNote takes
// must be written back byte for byte from its parts (text, blank line,
// signature lines), and whatever ParseHeadText takes must be what
// FormatHeadText writes for it; OpenNote with a fixed key must not crash and
// may only give the parsed text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "merkle/head.h"
#include "note/ed25519.h"
#include "note/format.h"
#include "note/open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pm;
  static const note::Verifier trusted =
      note::Verifier::Parse("PeterNeumann+c74f20a3+ARpc2QcUPDhMQegwxbzhKqiBfsVkmqq/LDE4izWy10TW").value();
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto n = note::ParseNote(in);
  if (n) {
    fuzz::Check(!n->text.empty() && n->text.back() == '\n', "note text without final newline", in);
    fuzz::Check(!n->signatures.empty(), "note without signatures", in);
    std::string back = n->text + "\n";
    for (const note::Signature& s : n->signatures) {
      fuzz::Check(note::IsValidKeyName(s.key_name), "invalid key name taken", in);
      back += note::FormatSignatureLine(s);
    }
    fuzz::Check(back == in, "note does not read back", in);
  }
  auto opened = note::OpenNote(in, trusted);
  if (opened) fuzz::Check(n.has_value() && *opened == n->text, "opened text is not the note's", in);

  auto head = merkle::ParseHeadText(in);
  if (head) fuzz::Check(merkle::FormatHeadText(*head) == in, "head text does not read back", in);
  return 0;
}
