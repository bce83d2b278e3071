// LineSink: where operator output goes. Every call hands over whole lines and
// the sink writes them with one write, so lines of concurrent requests never
// tear each other apart. Standard output and standard error are the two
// process sinks; tests pass a CaptureSink to read what was written.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"

namespace pm::output {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes text, which must consist of whole lines (or, rarely, a fragment that
  // the next call completes), in one piece.
  virtual void Write(std::string_view text) = 0;
};

// The sink of a file descriptor; one mutex per descriptor keeps each call whole
// even when a pipe or file takes it in several partial writes.
class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;

 private:
  int fd_;
  Mutex mu_;  // held while the rest of a partial write goes out
};

LineSink& Stdout();
LineSink& Stderr();

// Keeps everything written, for tests.
class CaptureSink : public LineSink {
 public:
  void Write(std::string_view text) override {
    MutexLock lock(mu_);
    text_.append(text);
  }
  std::string Text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Collects lines of one operation and hands them to the sink in large chunks
// of whole lines: building a tree over many leaves prints three lines per leaf,
// and one write per line would cost more than the hashing.
class LineBatch {
 public:
  explicit LineBatch(LineSink& sink) : sink_(sink) {}
  ~LineBatch() { Flush(); }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  // The buffer to append to; call Commit() after appending whole lines.
  std::string& buffer() { return buf_; }
  void Commit() {
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Line(std::string_view line) {
    buf_.append(line);
    buf_.push_back('\n');
    Commit();
  }
  void Flush() {
    if (!buf_.empty()) {
      sink_.Write(buf_);
      buf_.clear();
    }
  }

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  LineSink& sink_;
  std::string buf_;
};

}  // namespace pm::output
