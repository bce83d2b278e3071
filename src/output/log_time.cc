#include "output/log_time.h"

#include <cstdio>

namespace pm::output {
namespace {

std::string Format(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string FormatLogTime(std::time_t t) { return Format(t, "%04d/%02d/%02d - %02d:%02d:%02d"); }

std::string FormatPlainLogTime(std::time_t t) {
  return Format(t, "%04d/%02d/%02d %02d:%02d:%02d");
}

}  // namespace pm::output
