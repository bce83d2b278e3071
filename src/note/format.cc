/*
 * Reads and writes the signed-note layout without checking any signature. ParseNote first walks
 * the whole message as UTF-8, then cuts it at the last blank line and takes the signature lines
 * one by one; a single malformed line refuses the whole note. FormatSignatureLine builds the line
 * that ParseNote takes apart. IsValidKeyName shares the UTF-8 decoder with ParseNote.
 */
#include "note/format.h"

#include "codec/base64.h"
#include "json/writer.h"

namespace pm::note {
namespace {

// The length of the valid UTF-8 sequence at s[i] (json::Utf8SequenceLength)
// and its code point; 0 when none begins there.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const size_t len = json::Utf8SequenceLength(s, i);
  if (len == 0) return 0;
  // Indexed by sequence length: the payload bits of the lead byte. The em dash E2 80 94 has length
  // 3, so E2 & 0x0f gives 2; the next bytes make it 0x80, then 0x2014.
  constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return len;
}

// Unicode's White_Space characters, the ones Go's unicode.IsSpace names.
bool isUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

bool IsValidKeyName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(name, i, cp);
    if (len == 0 || cp == '+' || isUnicodeSpace(cp)) return false;
    i += len;
  }
  return true;
}

Result<Note> ParseNote(std::string_view msg) {
  for (size_t i = 0; i < msg.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(msg, i, cp);
    if (len == 0) return InvalidArgumentError("note is not valid UTF-8");
    if (cp < 0x20 && cp != '\n') return InvalidArgumentError("note holds a control character");
    i += len;
  }
  // The last blank line, since the text may hold blank lines of its own. For "a\n\nb\n\n" plus
  // signatures, split is 4 and the text is "a\n\nb\n"; the second newline of the pair belongs to
  // neither part.
  const size_t split = msg.rfind("\n\n");
  if (split == std::string_view::npos) return InvalidArgumentError("note has no blank line before its signatures");
  Note note;
  note.text = msg.substr(0, split + 1);
  std::string_view sigs = msg.substr(split + 2);
  // The final newline is what lets the loop below end: each find then succeeds, whereas npos + 1
  // would wrap to 0 and remove nothing.
  if (sigs.empty() || sigs.back() != '\n') return InvalidArgumentError("note has no signature line");
  while (!sigs.empty()) {
    const size_t end = sigs.find('\n');
    std::string_view line = sigs.substr(0, end);
    sigs.remove_prefix(end + 1);
    if (!line.starts_with(kSignaturePrefix)) {
      return InvalidArgumentError("note signature line does not start with an em dash and a blank");
    }
    line.remove_prefix(kSignaturePrefix.size());
    // A key name holds no space, so the first one ends it.
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return InvalidArgumentError("note signature line has no signature");
    const std::string_view name = line.substr(0, blank);
    auto bytes = codec::Base64Decode(line.substr(blank + 1));
    if (!IsValidKeyName(name)) return InvalidArgumentError("note signature line has an invalid key name");
    // Four bytes of key ID and at least one of signature. The signature's length is not tied to an
    // algorithm here.
    if (!bytes || bytes->size() < 5) {
      return InvalidArgumentError("note signature is not the Base64 of a key ID and a signature");
    }
    // Tested before adding: the 100th signature is kept, the 101st refuses the note.
    if (note.signatures.size() == kMaxSignatures) return InvalidArgumentError("note has too many signatures");
    Signature& s = note.signatures.emplace_back();
    s.key_name = name;
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[k])); };
    s.key_id = at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
    s.signature = bytes->substr(4);
  }
  return note;
}

// Does not check s: a key name with a space, or an empty signature, gives a line that ParseNote
// refuses.
std::string FormatSignatureLine(const Signature& s) {
  std::string bytes;
  bytes.reserve(4 + s.signature.size());
  // Highest byte first, as ParseNote reads it: 0x0a0b0c0d is written as 0a 0b 0c 0d.
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((s.key_id >> shift) & 0xff));
  }
  bytes.append(s.signature);
  std::string line(kSignaturePrefix);
  line.append(s.key_name).push_back(' ');
  line.append(codec::Base64Encode(bytes)).push_back('\n');
  return line;
}

}  // namespace pm::note
