#include "output/log_time.h"

#include <cstdio>

namespace pm::output {
namespace {

std::string Format(std::time_t t, const char* fmt) {
  // The request log asks for the time of every request; the clock shows the
  // same second for many of them, so each thread keeps its last answer (the
  // zone is fixed for the life of the process).
  thread_local std::time_t last_time = -1;
  thread_local const char* last_fmt = nullptr;
  thread_local std::string last_text;
  if (t == last_time && fmt == last_fmt) return last_text;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  last_time = t;
  last_fmt = fmt;
  last_text = buf;
  return last_text;
}

}  // namespace

std::string FormatLogTime(std::time_t t) { return Format(t, "%04d/%02d/%02d - %02d:%02d:%02d"); }

std::string FormatPlainLogTime(std::time_t t) {
  return Format(t, "%04d/%02d/%02d %02d:%02d:%02d");
}

}  // namespace pm::output
