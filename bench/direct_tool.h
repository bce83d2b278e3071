// What the files of pm-direct-tool share: the command line, the latency report
// and the commands (direct_tool.cc has the usage).
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace pm::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& msg);

struct Args {
  std::string command;
  std::map<std::string, std::string> opts;

  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
  }
  long long Int(const std::string& k, long long def) const {
    auto it = opts.find(k);
    return it == opts.end() ? def : std::atoll(it->second.c_str());
  }
  double Double(const std::string& k, double def) const {
    auto it = opts.find(k);
    return it == opts.end() ? def : std::atof(it->second.c_str());
  }
};

Args Parse(int argc, char** argv);

struct Stats {
  std::vector<double> lat_us;
  long long errors = 0;
};

// One result line: rates and latency percentiles of `s` over `seconds`.
void Report(const std::string& what, Stats& s, double seconds);

// The commands, each giving the exit status; the database ones
// (direct_tool_db.cc) need mongoc_init first, the HTTP ones
// (direct_tool_http.cc) do not.
int CmdReset(const Args& a);
int CmdLoad(const Args& a);
int CmdRoot(const Args& a);
int CmdRun(const Args& a);
int CmdHold(const Args& a);
int CmdHttp(const Args& a);

}  // namespace pm::bench
