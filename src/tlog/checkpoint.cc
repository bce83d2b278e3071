/*
 * Writes and reads the line-based checkpoint text. The reader splits the text into lines first,
 * then checks origin, size, root and extensions in that order and stops at the first failure.
 */
#include "tlog/checkpoint.h"

#include <charconv>

#include "codec/base64.h"

namespace pm::tlog {

std::string FormatCheckpoint(const Checkpoint& checkpoint) {
  std::string text = checkpoint.origin;
  text.push_back('\n');
  text.append(std::to_string(checkpoint.size));
  text.push_back('\n');
  text.append(codec::Base64Encode(checkpoint.root));
  text.push_back('\n');
  for (const std::string& line : checkpoint.extensions) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

Result<Checkpoint> ParseCheckpoint(std::string_view text) {
  if (!text.ends_with('\n')) return InvalidArgumentError("checkpoint does not end in a newline");
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    // The final newline checked above means find succeeds on each pass. "a\n5\nr\n" gives three
    // lines and no empty fourth.
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3) return InvalidArgumentError("checkpoint has fewer than three lines");
  Checkpoint c;
  if (lines[0].empty()) return InvalidArgumentError("checkpoint origin line is empty");
  c.origin = lines[0];
  std::string_view size = lines[1];
  bool digits = !size.empty() && size.find_first_not_of("0123456789") == std::string_view::npos;
  // The digit test has to come first, since from_chars stops at a non-digit without an error and
  // would read "12x" as 12. "0" passes, "05" does not, and a value beyond 64 bits fails in
  // from_chars.
  if (!digits || (size.size() > 1 && size[0] == '0') ||
      std::from_chars(size.data(), size.data() + size.size(), c.size).ec != std::errc{}) {
    return InvalidArgumentError("checkpoint size line is not a decimal without leading zeros "
                                "below 2^64");
  }
  Result<std::string> root = codec::Base64Decode(lines[2]);
  if (!root || root->size() != kHashSize) {
    return InvalidArgumentError("checkpoint root line is not Base64 of 32 bytes");
  }
  c.root = std::move(*root);
  for (size_t i = 3; i < lines.size(); ++i) {
    if (lines[i].empty()) return InvalidArgumentError("checkpoint has an empty extension line");
    c.extensions.emplace_back(lines[i]);
  }
  return c;
}

}  // namespace pm::tlog
