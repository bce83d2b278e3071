/*
 * Reads a witness list file into a WitnessList. ReadWitnessList loads a bounded amount of the file
 * and hands the text to ParseWitnessList, which takes it line by line, cuts each line into words
 * and converts numbers and durations. The first bad line ends the parse with its line number.
 * Rules about the list as a whole wait until the last line is read, because items may come in any
 * order.
 */
#include "note/witness_list.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "note/cosignature.h"

namespace pm::note {
namespace {

// A file this long is no witness list.
constexpr size_t kMaxFile = 64 * 1024;

// Runs of blanks and tabs count as one separator, and a blank line gives no words. The words are
// views into the caller's text, not copies.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    const size_t end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return words;
    line.remove_prefix(end);
  }
}

// Takes plain decimal digits and nothing else: from_chars skips no leading space and accepts no
// sign for an unsigned type, a number beyond 64 bits sets ec, and the end check refuses trailing
// characters as in "3x".
std::optional<uint64_t> Number(std::string_view s) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// A whole number and one unit letter: "7d" is 7 * 86400 = 604800 seconds. Zero, a missing unit and
// mixed forms such as "1h30m" are refused.
std::optional<std::chrono::seconds> Duration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t unit = 0;
  switch (s.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  // A lone unit such as "s" leaves an empty number, which Number refuses.
  auto n = Number(s.substr(0, s.size() - 1));
  // Ten years is far beyond any sensible age, and keeps the arithmetic safe.
  if (!n || *n == 0 || *n > 10 * 366 * 86400 / unit) return std::nullopt;
  // The limit was divided by unit before the comparison, so the product cannot overflow: for days
  // n is at most 3660, which gives 316224000 seconds.
  return std::chrono::seconds(*n * unit);
}

// The key material of a verifier key string, after its name and key ID
// (neither holds a "+"; the Base64 may): what two names of one key share.
std::string_view Material(const std::string& vkey) {
  // From "w+0000012c+ab+c" this takes "ab+c". The view points into vkey, so the string must
  // outlive it; a temporary lasts only to the end of the full expression.
  return std::string_view(vkey).substr(vkey.find('+', vkey.find('+') + 1) + 1);
}

}  // namespace

Result<WitnessList> ParseWitnessList(std::string_view text) {
  WitnessList list;
  bool have_quorum = false, have_age = false;
  size_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so that the number in an error is the
    // one an editor shows.
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; then all the remaining text is taken, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Accepts files with CRLF line ends, where the carriage return would otherwise stick to the
    // last word.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto at = [number](const std::string& why) {
      return InvalidArgumentError("line " + std::to_string(number) + ": " + why);
    };
    const std::vector<std::string_view> w = Words(line);
    // A # starts a comment only at the first word. After an item it counts as more words, so
    // "quorum 2 # two" is refused.
    if (w.empty() || w[0].starts_with('#')) continue;
    if (w[0] == "witness") {
      if (w.size() < 2 || w.size() > 3) return at("witness takes a cosigner key and a URL prefix");
      auto key = note::ParseCosignerKey(w[1]);
      if (!key) return at(key.error().message + " (a witness key is an Ed25519 cosignature/v1 key, type 0x04)");
      for (const Witness& other : list.witnesses) {
        if (other.key.name() == key->name()) return at("the witness " + key->name() + " is listed twice");
        // An Ed25519 cosignature does not commit to its name: one key
        // under two names would count one witness twice.
        if (Material(other.key.String()) == Material(key->String())) {
          return at("the key of " + key->name() + " is already listed as " + other.key.name());
        }
      }
      Witness& added = list.witnesses.emplace_back(Witness{std::move(*key), std::nullopt});
      if (w.size() == 3) {
        std::string url(w[2]);
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
          return at("the URL prefix " + url + " is not http:// or https://");
        }
        while (url.ends_with('/')) url.pop_back();
        added.url = std::move(url);
      }
    } else if (w[0] == "quorum") {
      // A wrong number of words becomes an empty result, so it shares the error for a bad number;
      // max-age below does the same.
      auto n = w.size() == 2 ? Number(w[1]) : std::nullopt;
      if (!n || *n == 0) return at("quorum takes a number of witnesses, at least 1");
      if (have_quorum) return at("quorum is given twice");
      list.quorum = *n;
      have_quorum = true;
    } else if (w[0] == "max-age") {
      auto age = w.size() == 2 ? Duration(w[1]) : std::nullopt;
      if (!age) return at("max-age takes a duration such as 3600s, 60m, 12h or 7d");
      if (have_age) return at("max-age is given twice");
      list.max_age = *age;
      have_age = true;
    } else {
      return at("unknown item " + std::string(w[0]) + " (witness, quorum, max-age)");
    }
  }
  if (list.witnesses.empty()) return InvalidArgumentError("no witness is listed");
  if (!have_quorum) return InvalidArgumentError("no quorum is given");
  if (!have_age) return InvalidArgumentError("no max-age is given");
  // Can only be checked here, since quorum may stand above the witness lines. A larger quorum
  // could never be met.
  if (list.quorum > list.witnesses.size()) {
    return InvalidArgumentError("the quorum " + std::to_string(list.quorum) + " is more than the " +
                                std::to_string(list.witnesses.size()) + " witnesses listed");
  }
  return list;
}

Result<WitnessList> ReadWitnessList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return InvalidArgumentError("cannot read the witness list " + path);
  // One byte more than the limit: a file of exactly 65536 bytes passes, while a 65537th byte shows
  // that it is too long without reading the rest.
  std::string text(kMaxFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer puts the stream in a failed state, which is expected here;
  // gcount tells how much arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFile) return InvalidArgumentError("the witness list " + path + " is over 64 KiB");
  auto list = ParseWitnessList(text);
  if (!list) return InvalidArgumentError(path + ": " + list.error().message);
  return list;
}

}  // namespace pm::note
