/*
 * Turns the kernel's text under /proc into this process's CPU, memory, start time and descriptor
 * figures. ReadProcessStats gathers the inputs and hands them to two parsers that work on text
 * alone. The boot time has to be parsed first, because the process's start time is counted from
 * it. A step that fails gives nullopt for the whole, so a caller gets complete figures or none.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pm::metrics {
namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Files under /proc report a size of zero, so the text is read until the stream ends, not by a
  // size asked for beforehand.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<int64_t> ToInt(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be one number: "12" passes, while "12x", " 12", an empty text or a value
  // beyond int64_t gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Entries of /proc/self/fd, but the one the count itself opens.
std::optional<double> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory stream holds a descriptor of its own while it is read: 6 entries counted mean 5
  // open.
  return count - 1;
}

}  // namespace

std::optional<ProcessStats> ParseProcStat(std::string_view stat, int64_t ticks, int64_t page_size,
                                          int64_t boot_time) {
  // The command name (field 2) stands in parentheses and may hold spaces and
  // parentheses itself: the fields from the state on follow its last ')'.
  const size_t close = stat.rfind(')');
  // The tick rate divides below, and sysconf gives -1 when it fails.
  if (close == std::string_view::npos || ticks <= 0) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3, the state
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // proc(5) numbers the fields from 1; this list starts at field 3.
  const auto field = [&fields](size_t number) -> std::optional<int64_t> {
    // Field 14 is fields[11]; a line that is too short gives nothing instead of a read past the
    // end.
    if (number - 3 >= fields.size()) return std::nullopt;
    return ToInt(fields[number - 3]);
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStats s;
  const auto per_second = static_cast<double>(ticks);
  s.cpu_seconds = static_cast<double>(*utime + *stime) / per_second;
  // The start is in ticks since boot: at 100 ticks a second, 12345 ticks put it 123.45 s after
  // boot_time.
  s.start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(*start) / per_second;
  s.virtual_bytes = static_cast<double>(*vsize);
  // The resident size is counted in pages, unlike the virtual size, which is already in bytes.
  s.resident_bytes = static_cast<double>(*rss) * static_cast<double>(page_size);
  return s;
}

std::optional<int64_t> ParseBootTime(std::string_view proc_stat) {
  constexpr std::string_view kKey = "btime ";
  for (size_t at = 0; at < proc_stat.size();) {
    size_t end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    const std::string_view line = proc_stat.substr(at, end - at);
    if (line.starts_with(kKey)) return ToInt(line.substr(kKey.size()));
    // After a last line without a newline this passes the end of the text, which ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessStats> ReadProcessStats() {
  const auto stat = ReadFile("/proc/self/stat");
  const auto system = ReadFile("/proc/stat");
  if (!stat || !system) return std::nullopt;
  const auto boot = ParseBootTime(*system);
  if (!boot) return std::nullopt;
  auto s = ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *boot);
  const auto open = CountOpenFds();
  if (!s || !open) return std::nullopt;
  s->open_fds = *open;
  // The soft limit, which /proc/self/limits shows as "Max open files".
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  s->max_fds = static_cast<double>(limit.rlim_cur);
  return s;
}

}  // namespace pm::metrics
