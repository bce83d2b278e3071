/*
 * Gives the integration tests their shared helpers for deadlines, ports, temporary directories,
 * environment variables, text and process state. The functions keep no state between calls and
 * tell failure through their result, and MakeTempDir records a test failure as well. Static
 * initialization also registers two GoogleTest environments, whose tear-down stops the shared
 * service first and the cluster afterwards.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "harness.h"
#include "harness_internal.h"

namespace pm::testing {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// A deadline already passed gives 0, since a negative count handed on to poll would mean waiting
// without end.
milliseconds Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

// Binding to port 0 lets the kernel choose the port, and getsockname reads the choice back. A
// result of 0 means that one of the three socket calls failed.
uint16_t PickFreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::optional<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                      std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so templ holds the real directory name
  // afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << templ << ": " << ErrnoText(errno);
    return std::nullopt;
  }
  return templ;
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Splits at line feeds: "a\n\nb\n" gives "a", "" and "b", so a final line feed adds no empty line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < until) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which stands in parentheses.
      const size_t close = line.rfind(')');
      // In "7 (a) b) T 1" the last parenthesis is followed by a space and then the state, hence
      // the offset of 2. A stat file that cannot be read leaves an empty line and counts as not
      // stopped.
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
        all_stopped = false;
        break;
      }
    }
    // A directory that cannot be opened runs the loop zero times and leaves all_stopped true, so
    // ec must be checked too.
    if (!ec && all_stopped) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// POSIX TZ offsets are negative east of UTC. For 1709658131, which is 61331 s into its UTC day,
// east is 25069 s and the result is "XXX-06:57:49", which moves 17:02:11 to midnight. The second
// modulo turns a full day into 0 when the moment is midnight in UTC already.
std::string ZoneWithMidnightAt(std::time_t midnight) {
  const long into_day = static_cast<long>(midnight % 86400);
  const long east = (86400 - into_day) % 86400;
  char tz[32];
  std::snprintf(tz, sizeof tz, "XXX-%02ld:%02ld:%02ld", east / 3600, east / 60 % 60, east % 60);
  return tz;
}

double MetricSample(std::string_view text, std::string_view series) {
  for (const std::string& line : Lines(text)) {
    // The blank after the name keeps "up" from matching "up_total 3"; a series with labels must be
    // given with them in full.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return -1;
}

namespace {

// Both reapers stand in this one file, so that their order holds.

// Stops the cluster after the last test of the binary. Registered before the
// reaper of the shared service, so it runs after it (GoogleTest tears the
// environments down in reverse order), when no FerretDB uses the cluster.
class PostgresReaper : public ::testing::Environment {
 public:
  void TearDown() override { StopSharedPostgres(); }
};

[[maybe_unused]] ::testing::Environment* const kPostgresReaper =
    ::testing::AddGlobalTestEnvironment(new PostgresReaper());

// Stops the shared processes when the tests of the binary are over (before
// GoogleTest writes its summary).
class SharedServiceReaper : public ::testing::Environment {
 public:
  void TearDown() override { StopSharedService(); }
};

[[maybe_unused]] ::testing::Environment* const kReaper =
    ::testing::AddGlobalTestEnvironment(new SharedServiceReaper());

}  // namespace

}  // namespace pm::testing
