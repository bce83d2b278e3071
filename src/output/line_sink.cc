#include "output/line_sink.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace pm::output {

void FdSink::Write(std::string_view text) {
  // A write of at most PIPE_BUF bytes reaches a pipe in one piece, and Linux
  // serialises writes to one regular file, so a short line needs no lock of
  // ours; a busy request log would otherwise make every thread queue here.
  if (text.size() <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) == text.size()) return;
    text.remove_prefix(static_cast<size_t>(n));  // a rare partial write: finish it below
  }
  MutexLock lock(mu_);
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
