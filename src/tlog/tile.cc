/*
 * Converts between tile addresses and their paths, and computes how many hashes each level of a
 * tree has. TilePath and EntriesPath share PathOf, and ParseTilePath reverses them by cutting the
 * path into level, index and optional width. Parsing is strict so that each address has a single
 * spelling, which matters where paths serve as keys.
 */
#include "tlog/tile.h"

#include <charconv>
#include <vector>

namespace pm::tlog {
namespace {

void AppendIndex(std::string& out, uint64_t index) {
  // Groups of three digits, most significant first.
  std::vector<unsigned> groups;
  // Remainders come out lowest first, and the loop below walks them backwards: 5000 gives 0 and 5,
  // written x005/000. The body runs once even for index 0, which becomes 000.
  do {
    groups.push_back(static_cast<unsigned>(index % 1000));
    index /= 1000;
  } while (index > 0);
  for (size_t i = groups.size(); i-- > 0;) {
    char digits[4];
    digits[0] = static_cast<char>('0' + groups[i] / 100);
    digits[1] = static_cast<char>('0' + groups[i] / 10 % 10);
    digits[2] = static_cast<char>('0' + groups[i] % 10);
    if (i > 0) out.push_back('x');
    out.append(digits, 3);
    if (i > 0) out.push_back('/');
  }
}

std::string PathOf(std::string_view level, uint64_t index, uint32_t width) {
  std::string out = "tile/";
  out.append(level);
  out.push_back('/');
  AppendIndex(out, index);
  // A full tile gets no suffix, the form ParseTilePath reads back as width 256.
  if (width < kTileWidth) {
    out.append(".p/");
    out.append(std::to_string(width));
  }
  return out;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal without leading zeros ("0" itself allowed) in [min, max].
Result<uint64_t> SmallDecimal(std::string_view s, uint64_t min, uint64_t max, std::string_view what) {
  uint64_t v = 0;
  // The digit test must stay beside from_chars, which stops at a foreign character without an
  // error, so "12a" would pass as 12. Values too large for 64 bits fail through ec.
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0') ||
      std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{} || v < min || v > max) {
    return InvalidArgumentError(std::string(what) + " is not a decimal from " + std::to_string(min) +
                                " to " + std::to_string(max) + " without leading zeros");
  }
  return v;
}

// Reads groups from the most significant on, multiplying by 1000 each time: x001/x234/067 gives 1,
// 1234, 1234067. Only the group without a slash after it goes without x.
Result<uint64_t> ParseIndex(std::string_view s) {
  uint64_t index = 0;
  bool first = true;
  while (true) {
    size_t slash = s.find('/');
    std::string_view group = s.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!last) {
      if (group.size() != 4 || group[0] != 'x') {
        return InvalidArgumentError("tile index group \"" + std::string(group) +
                                    "\" is not x and three digits");
      }
      group.remove_prefix(1);
      // x000/005 would be a second spelling of 005. Index 0 itself is not caught, since its lone
      // 000 is the last group.
      if (first && group == "000") return InvalidArgumentError("tile index has a leading x000");
    }
    if (group.size() != 3 || !IsDigits(group)) {
      return InvalidArgumentError("tile index group \"" + std::string(group) +
                                  "\" is not three digits");
    }
    unsigned g = static_cast<unsigned>((group[0] - '0') * 100 + (group[1] - '0') * 10 + (group[2] - '0'));
    // Tested before the multiplication, because unsigned arithmetic would wrap silently: index *
    // 1000 + g fits exactly when index is at most this quotient.
    if (index > (UINT64_MAX - g) / 1000) return InvalidArgumentError("tile index beyond 2^64 - 1");
    index = index * 1000 + g;
    first = false;
    if (last) return index;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string TilePath(int level, uint64_t index, uint32_t width) {
  return PathOf(std::to_string(level), index, width);
}

std::string EntriesPath(uint64_t index, uint32_t width) { return PathOf("entries", index, width); }

Result<TileAddress> ParseTilePath(std::string_view path) {
  constexpr std::string_view kPrefix = "tile/";
  if (!path.starts_with(kPrefix)) return InvalidArgumentError("tile path does not start with tile/");
  path.remove_prefix(kPrefix.size());
  TileAddress address;
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return InvalidArgumentError("tile path has no index");
  std::string_view level = path.substr(0, slash);
  if (level == "entries") {
    address.entries = true;
  } else {
    Result<uint64_t> l = SmallDecimal(level, 0, kMaxTileLevel, "tile level");
    if (!l) return std::unexpected(l.error());
    address.level = static_cast<int>(*l);
  }
  path.remove_prefix(slash + 1);
  // Without a suffix, partial is npos, substr takes the entire rest as the index, and width keeps
  // its default of 256.
  size_t partial = path.find(".p/");
  Result<uint64_t> index = ParseIndex(path.substr(0, partial));
  if (!index) return std::unexpected(index.error());
  address.index = *index;
  if (partial != std::string_view::npos) {
    // The upper bound is 255, so a full tile cannot also be named with .p/256.
    Result<uint64_t> w = SmallDecimal(path.substr(partial + 3), 1, kTileWidth - 1, "tile width");
    if (!w) return std::unexpected(w.error());
    address.width = static_cast<uint32_t>(*w);
  }
  return address;
}

uint64_t LevelWidth(int level, uint64_t size) {
  int shift = kTileHeight * level;
  // Shifting a 64-bit value by 64 or more is undefined, and levels from 8 up would do so; no
  // 64-bit size has a complete subtree there. Size 70000 gives 273 at level 1, 1 at level 2 and 0
  // at level 3.
  return shift >= 64 ? 0 : size >> shift;
}

uint32_t PartialTileWidth(int level, uint64_t size) {
  return static_cast<uint32_t>(LevelWidth(level, size) % kTileWidth);
}

}  // namespace pm::tlog
