// The request log: one line on standard output per request that ran the
// middleware chain, written after the rest of the chain, followed by one line
// per error attached to the request. Formatting is pure and tested apart from
// the stage that measures and writes.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "output/line_sink.h"
#include "http/context.h"

namespace pm::http {

struct LogEntry {
  std::time_t end = 0;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view client;
  std::string_view method;
  std::string_view path;
  std::string_view raw_query;
  const std::vector<std::string>* errors = nullptr;
};

// A duration as operators know it: "1.20581ms", "512µs", "3.2s", "1m2.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The whole entry: the request line, then "Error #01: ..." lines, each ending
// in a line feed. Control bytes in the path and in error texts are written as
// %XX, so no request can forge or split a log line.
std::string FormatLogEntry(const LogEntry& e, bool color);
// The same, appended to out.
void AppendLogEntry(std::string& out, const LogEntry& e, bool color);

// The client address: the first entry of X-Forwarded-For, else X-Real-Ip
// (both trimmed, and only when they hold an IP address), else the peer.
std::string ClientAddress(std::string_view forwarded_for, std::string_view real_ip,
                          std::string_view peer);

// Whether the log is coloured: standard output is a terminal and TERM is not
// "dumb". Decided once at start-up.
bool LogColorWanted();

Stage MakeRequestLogStage(output::LineSink& out, bool color);

}  // namespace pm::http
