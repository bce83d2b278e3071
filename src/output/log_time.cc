#include "output/log_time.h"

#include <cstdio>

namespace pm::output {
namespace {

// The clock shows the same second for many requests in a row, so each thread
// keeps its last answer per form (the zone is fixed for the life of the
// process).
struct LastText {
  std::time_t time = -1;
  std::string text;
};

const std::string& Format(LastText& last, std::time_t t, const char* fmt) {
  if (t == last.time) return last.text;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  last.time = t;
  last.text = buf;
  return last.text;
}

}  // namespace

const std::string& FormatLogTime(std::time_t t) {
  thread_local LastText last;
  return Format(last, t, "%04d/%02d/%02d - %02d:%02d:%02d");
}

const std::string& FormatPlainLogTime(std::time_t t) {
  thread_local LastText last;
  return Format(last, t, "%04d/%02d/%02d %02d:%02d:%02d");
}

}  // namespace pm::output
