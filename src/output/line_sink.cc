#include "output/line_sink.h"

#include <cerrno>
#include <unistd.h>

namespace pm::output {

void FdSink::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing output stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LineSink& Stdout() {
  static FdSink sink(STDOUT_FILENO);
  return sink;
}

LineSink& Stderr() {
  static FdSink sink(STDERR_FILENO);
  return sink;
}

}  // namespace pm::output
