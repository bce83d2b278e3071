// The C2SP signed-note format (c2sp.org/signed-note): a text ending in a
// newline, a blank line, then one or more signature lines
//   — <key name> <base64(4-byte key ID, big-endian ‖ signature)>
// (U+2014 EM DASH, a blank). A note is valid UTF-8 without control
// characters other than the newline; the text is everything up to the last
// blank line, its final newline included. This file knows only the layout:
// keys and signing are in note/ed25519.h, checking a note in note/open.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pm::note {

// The start of every signature line: U+2014 and a blank.
inline constexpr std::string_view kSignaturePrefix = "\xe2\x80\x94 ";

// Verifiers must take at least 16 signatures; more than this many is refused
// so that a hostile note cannot cost unbounded work.
inline constexpr size_t kMaxSignatures = 100;

struct Signature {
  std::string key_name;
  uint32_t key_id = 0;
  std::string signature;  // the algorithm's bytes, after the key ID
};

struct Note {
  std::string text;  // ends in a newline
  std::vector<Signature> signatures;  // in note order, at least one
};

// A key name: not empty, valid UTF-8, no Unicode space and no "+".
bool IsValidKeyName(std::string_view name);

// Splits msg into its text and signatures and checks the layout; verifies no
// signature. The error says what is malformed.
Result<Note> ParseNote(std::string_view msg);

// The signature line of s, newline included.
std::string FormatSignatureLine(const Signature& s);

}  // namespace pm::note
