/*
 * Wraps the rest of the chain in a try block and turns an exception into a report and an aborted
 * request. The report joins the time, the masked request head, the failure text and a stack trace
 * into one string, coloured red, and hands it to the sink in a single write.
 */
#include "http/recovery.h"

#include <execinfo.h>

#include <ctime>
#include <memory>

#include "output/log_time.h"

namespace pm::http {
namespace {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols allocates one block for the array and its strings, so one free of the array
  // releases them all; it gives null on failure, and the trace is then empty.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  if (!symbols) return out;
  // Frame 0 is this function itself.
  for (int i = 1; i < n; ++i) {
    out.append(symbols.get()[i]);
    out.push_back('\n');
  }
  return out;
}

void Report(output::LineSink& err, const Context& c, std::string_view what) {
  const std::time_t now = std::time(nullptr);
  std::string text = "\n\n\x1b[31m";
  text.append(output::FormatPlainLogTime(now));
  text.append(" [Recovery] ");
  text.append(output::FormatLogTime(now));
  text.append(" panic recovered:\n");
  text.append(DumpRequestHead(c.request()));
  text.push_back('\n');
  text.append(what);
  text.push_back('\n');
  text.append(StackTrace());
  text.append("\x1b[0m\n");
  err.Write(text);
}

}  // namespace

std::string DumpRequestHead(const Request& req) {
  std::string out;
  out.append(req.method_string());
  out.push_back(' ');
  out.append(req.target());
  out.append(req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
  for (const auto& field : req) {
    out.append("\r\n");
    out.append(field.name_string());
    out.append(": ");
    // Compares Beast's field id, which is found without regard to case, so "COOKIE" is masked too.
    if (field.name() == http::field::authorization || field.name() == http::field::cookie ||
        field.name() == http::field::proxy_authorization) {
      out.append("*");
    } else {
      out.append(field.value());
    }
  }
  out.append("\r\n");
  return out;
}

Stage MakeRecoveryStage(output::LineSink& err) {
  return [&err](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      Report(err, c, e.what());
      c.AbortWithStatus(500);
    } catch (...) {
      // Something thrown that is not a std::exception carries no text to ask for.
      Report(err, c, "unknown failure");
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace pm::http
