#include "output/line_sink.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace pm::output {

namespace {

thread_local DeferredLines* current_deferral = nullptr;

}  // namespace

DeferredLines::DeferredLines(std::function<void()> flush_soon)
    : flush_soon_(std::move(flush_soon)) {
  current_deferral = this;
}

DeferredLines::~DeferredLines() {
  Flush();
  current_deferral = nullptr;
}

DeferredLines* DeferredLines::Current() { return current_deferral; }

void DeferredLines::FlushThisThread() {
  if (current_deferral != nullptr) current_deferral->Flush();
}

void DeferredLines::Keep(FdSink& sink, std::string_view text) {
  if (used_ > 0 && pieces_[used_ - 1].sink == &sink &&
      pieces_[used_ - 1].text.size() + text.size() <= PIPE_BUF) {
    pieces_[used_ - 1].text.append(text);
    return;
  }
  if (text.size() > PIPE_BUF) {
    WritePieces();
    sink.WriteNow(text);
    return;
  }
  // Another sink, or a full piece: the next piece. When all are taken, the
  // pieces so far go first, so the buffers stay few and small.
  if (used_ == kMaxPieces) WritePieces();
  if (used_ == pieces_.size()) pieces_.push_back({nullptr, {}});
  pieces_[used_].sink = &sink;
  pieces_[used_].text.assign(text);
  ++used_;
  if (!flush_requested_) {
    flush_requested_ = true;
    flush_soon_();
  }
}

void DeferredLines::WritePieces() {
  for (size_t i = 0; i < used_; ++i) {
    pieces_[i].sink->WriteNow(pieces_[i].text);
    pieces_[i].text.clear();  // keeps its buffer for the next pass
  }
  used_ = 0;
}

void DeferredLines::Flush() {
  flush_requested_ = false;
  WritePieces();
}

void FdSink::Write(std::string_view text) {
  if (DeferredLines* deferral = DeferredLines::Current()) return deferral->Keep(*this, text);
  WriteNow(text);
}

void FdSink::WriteNow(std::string_view text) {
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
