/*
 * Writes and reads the newline-terminated text of a tree head: five fixed lines, then optional
 * extension lines. FormatHeadText checks nothing, so the format's rules are enforced by
 * ParseHeadText, which splits the text into lines, checks them from the top and returns at the
 * first that fails. The two share the state word and the algorithm name. Rfc3339Utc makes a time
 * string in the form the fifth line must have.
 */
#include "merkle/head.h"

#include <cctype>
#include <charconv>
#include <ctime>

#include "codec/base64.h"
#include "merkle/proof.h"

namespace pm::merkle {
namespace {

// The leading blank belongs to the constant, so the writer appends it to the origin as is and the
// parser strips blank and word in one cut.
constexpr std::string_view kStateWord = " state";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DDTHH:MM:SS[.fraction]Z with the fields in range.
bool isRfc3339Utc(std::string_view t) {
  // A 'd' stands for a digit; the other characters must match literally.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // The length check keeps the indexing below within t and the length of rest from wrapping: a
  // 20-character time leaves rest empty.
  if (t.size() < kShape.size() + 1 || t.back() != 'Z') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(t[i]) : t[i] != kShape[i]) return false;
  }
  std::string_view rest = t.substr(kShape.size(), t.size() - kShape.size() - 1);
  if (!rest.empty()) {
    // A point needs at least one digit after it: ".5" passes, "." does not.
    if (rest.size() < 2 || rest[0] != '.') return false;
    for (char c : rest.substr(1)) {
      if (!isDigit(c)) return false;
    }
  }
  const auto field = [&](size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  const int month = field(5), day = field(8), hour = field(11), minute = field(14),
            second = field(17);
  // Second 60 is let through because RFC 3339 allows leap seconds. The fields hold digits only, so
  // hour, minute and second need no lower bound.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

// "<word> <value>": a word without blanks, one blank, a value that is not
// empty.
bool isExtensionLine(std::string_view line) {
  // Only the first blank separates, so "note a b" has the word "note" and the value "a b".
  const size_t blank = line.find(' ');
  return blank != std::string_view::npos && blank > 0 && blank + 1 < line.size();
}

}  // namespace

std::string FormatHeadText(const TreeHead& head) {
  std::string text;
  text.append(head.origin).append(kStateWord).push_back('\n');
  text.append(kTreeAlgorithm).push_back('\n');
  text.append(std::to_string(head.tree_size)).push_back('\n');
  text.append(codec::Base64Encode(head.root)).push_back('\n');
  text.append(head.time).push_back('\n');
  for (const std::string& line : head.extensions) text.append(line).push_back('\n');
  return text;
}

Result<TreeHead> ParseHeadText(std::string_view text) {
  if (text.empty() || text.back() != '\n') return InvalidArgumentError("head text does not end in a newline");
  std::vector<std::string_view> lines;
  // The text ends in a newline, so find always hits and end is never npos. "a\nb\n" gives "a" and
  // "b", without an empty line after them.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 5) return InvalidArgumentError("head text has fewer than 5 lines");

  TreeHead head;
  const std::string_view first = lines[0];
  // The comparison is <= so that a line of just " state", with an empty origin, is refused too.
  if (first.size() <= kStateWord.size() || !first.ends_with(kStateWord)) {
    return InvalidArgumentError("head line 1 is not \"<origin> state\"");
  }
  head.origin = first.substr(0, first.size() - kStateWord.size());
  if (head.origin.find(' ') != std::string::npos) return InvalidArgumentError("head origin holds a blank");

  if (lines[1] != kTreeAlgorithm) {
    return InvalidArgumentError("head line 2 is not the tree algorithm " + std::string(kTreeAlgorithm));
  }

  const std::string_view size = lines[2];
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), head.tree_size);
  // A number that overflows sets ec, and "12a" leaves end short of the line's end. An empty line
  // fails in from_chars, so size[0] is read only when there is a character. Refusing a first '0'
  // rules out both "007" and a tree of size 0.
  if (ec != std::errc() || end != size.data() + size.size() || size[0] == '0' ||
      size[0] == '+' || size[0] == '-') {
    return InvalidArgumentError("head line 3 is not a tree size (decimal, no leading zero, at least 1)");
  }

  auto root = codec::Base64Decode(lines[3]);
  if (!root || root->size() != kHashSize) {
    return InvalidArgumentError("head line 4 is not the Base64 of a 32-byte root");
  }
  head.root = std::move(*root);

  if (!isRfc3339Utc(lines[4])) return InvalidArgumentError("head line 5 is not an RFC 3339 UTC time");
  head.time = lines[4];

  for (size_t i = 5; i < lines.size(); ++i) {
    if (!isExtensionLine(lines[i])) {
      return InvalidArgumentError("head line " + std::to_string(i + 1) + " is not \"<word> <value>\"");
    }
    // The lines are views into text, so each is copied for the head to outlive it.
    head.extensions.emplace_back(lines[i]);
  }
  return head;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  // gmtime_r fills the caller's struct, where gmtime would use a buffer shared between threads.
  gmtime_r(&seconds, &utc);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace pm::merkle
