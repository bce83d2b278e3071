// LineSink: where operator output goes. Every call hands over whole lines and
// the sink writes them with one write, so lines of concurrent requests never
// tear each other apart. Standard output and standard error are the two
// process sinks; tests pass a CaptureSink to read what was written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// even when a pipe or file takes it in several partial writes. On a thread
// that holds a DeferredLines, the text waits there instead.
class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view text) override;
  // Writes at once, whatever the thread holds.
  void WriteNow(std::string_view text);

 private:
  int fd_;
  Mutex mu_;  // held while the rest of a partial write goes out
};

// While a DeferredLines lives on a thread, what that thread writes to any
// FdSink is kept, in order, and written by Flush(): an event loop holds one so
// that the request log lines of the requests it answered in one pass leave
// together, in few writes instead of one each (every write to a shared file
// takes the file's position lock, which the I/O threads would otherwise
// contend for on every request). Each write holds whole lines of at most
// PIPE_BUF bytes, so it reaches a pipe in one piece (a longer single text goes
// alone, as without a DeferredLines); texts written to different sinks keep
// their order. `flush_soon` is called when text is kept after a Flush(): the
// owner must then call Flush() on this thread soon (an event loop posts it).
// The destructor flushes. Not movable; one per thread at a time.
class DeferredLines {
 public:
  explicit DeferredLines(std::function<void()> flush_soon);
  ~DeferredLines();
  DeferredLines(const DeferredLines&) = delete;
  DeferredLines& operator=(const DeferredLines&) = delete;

  void Flush();
  // Flushes the calling thread's deferral, if it holds one.
  static void FlushThisThread();

 private:
  friend class FdSink;
  // The deferral of the calling thread, or null.
  static DeferredLines* Current();
  void Keep(FdSink& sink, std::string_view text);
  void WritePieces();

  // Text of one sink, in the order written; at most PIPE_BUF bytes unless it
  // is one text alone.
  struct Piece {
    FdSink* sink;
    std::string text;
  };
  static constexpr size_t kMaxPieces = 8;
  std::function<void()> flush_soon_;
  std::vector<Piece> pieces_;  // the first used_ hold text
  size_t used_ = 0;
  bool flush_requested_ = false;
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
