// pm-direct-tool: the reference side of the benchmarks. It performs the same
// database work as each route of pm-server directly through a libmongoc client
// pool, at a given concurrency and for a given time, and reports requests per
// second and latency percentiles; so a figure of the service can be set against
// what the database alone allows on the same machine and the same data.
//
// It also loads data points in bulk, resets the collections, holds idle HTTP
// keep-alive connections open (the memory benchmark) and times sequential HTTP
// GETs (the tree benchmark, whose requests take seconds each).
//
// Usage:
//   pm-direct-tool --uri URI reset
//   pm-direct-tool --uri URI load --n N [--first I]
//   pm-direct-tool --uri URI root
//   pm-direct-tool --uri URI run --op create|count|get|list|tree|rebuild|rows
//                  [--concurrency C] [--duration SEC] [--count K] [--id HEADER_ID]
//   pm-direct-tool hold --port P --conns N --seconds SEC [--path PATH]
//   pm-direct-tool http --port P --path PATH [--count K] [--duration SEC]
//
// Every result is one line of key=value pairs, for scripts/bench to read.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "direct_tool.h"

namespace pm::bench {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "pm-direct-tool: %s\n", msg.c_str());
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (i + 1 >= argc) Die("missing value for " + s);
      a.opts[s.substr(2)] = argv[++i];
    } else if (a.command.empty()) {
      a.command = s;
    } else {
      Die("unexpected argument " + s);
    }
  }
  if (a.command.empty()) Die("no command (reset, load, root, run, hold, http)");
  return a;
}

void Report(const std::string& what, Stats& s, double seconds) {
  std::sort(s.lat_us.begin(), s.lat_us.end());
  auto pct = [&](double p) {
    if (s.lat_us.empty()) return 0.0;
    size_t i = static_cast<size_t>(p * static_cast<double>(s.lat_us.size() - 1) + 0.5);
    return s.lat_us[std::min(i, s.lat_us.size() - 1)] / 1000.0;
  };
  double mean = 0;
  for (double v : s.lat_us) mean += v;
  if (!s.lat_us.empty()) mean /= static_cast<double>(s.lat_us.size());
  std::printf(
      "op=%s requests=%zu errors=%lld seconds=%.3f rps=%.2f mean_ms=%.3f p50_ms=%.3f "
      "p90_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
      what.c_str(), s.lat_us.size(), s.errors, seconds,
      seconds > 0 ? static_cast<double>(s.lat_us.size()) / seconds : 0.0, mean / 1000.0,
      pct(0.50), pct(0.90), pct(0.99), s.lat_us.empty() ? 0.0 : s.lat_us.back() / 1000.0);
  std::fflush(stdout);
}

}  // namespace pm::bench

int main(int argc, char** argv) {
  using namespace pm::bench;
  const Args a = Parse(argc, argv);
  if (a.command == "hold") return CmdHold(a);
  if (a.command == "http") return CmdHttp(a);
  // No shared-memory counters: they leave a /dev/shm file per process. The
  // driver then says it counts in memory, which is no news: only its errors
  // are shown.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  mongoc_log_set_handler(
      [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
        if (level <= MONGOC_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s: %s\n", domain, message);
      },
      nullptr);
  mongoc_init();
  mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  int rc = 2;
  if (a.command == "reset") rc = CmdReset(a);
  else if (a.command == "load") rc = CmdLoad(a);
  else if (a.command == "root") rc = CmdRoot(a);
  else if (a.command == "run") rc = CmdRun(a);
  else Die("unknown command " + a.command);
  mongoc_cleanup();
  return rc;
}
