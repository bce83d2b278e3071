// DeferredLines: what a thread writes while it holds one waits for Flush(),
// leaves in order as whole lines, in writes that a pipe takes whole; other
// threads write at once. A SOCK_SEQPACKET pair shows each write() as one
// message.
#include "output/line_sink.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace pm::output {
namespace {

class Writes {
 public:
  Writes() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0); }
  ~Writes() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Each write() that arrived since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> writes;
    std::string buf(1 << 20, '\0');
    ssize_t n;
    while ((n = ::recv(fds_[0], buf.data(), buf.size(), 0)) > 0) {
      writes.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return writes;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Line(int i, size_t width) {
  std::string line = std::to_string(i);
  line.resize(width - 1, '.');
  return line + "\n";
}

TEST(DeferredLinesTest, KeepsLinesUntilFlushAndWritesThemWholeInOrder) {
  Writes writes;
  FdSink out(writes.fd());
  FdSink err(writes.fd());  // a second sink on the same stream: order must hold
  int flush_requests = 0;
  std::string expected;
  {
    DeferredLines deferred([&] { ++flush_requests; });
    out.Write("first\n");
    err.Write("an error\n");
    out.Write("second\n");
    EXPECT_TRUE(writes.Take().empty());
    EXPECT_EQ(flush_requests, 1);
    deferred.Flush();
    EXPECT_EQ(writes.Take(), (std::vector<std::string>{"first\n", "an error\n", "second\n"}));

    // Many lines in one pass: several writes, none beyond PIPE_BUF, none
    // splitting a line.
    for (int i = 0; i < 300; ++i) {
      const std::string line = Line(i, 100);
      out.Write(line);
      expected += line;
    }
    EXPECT_EQ(flush_requests, 2);
    deferred.Flush();
    std::string joined;
    for (const std::string& w : writes.Take()) {
      EXPECT_LE(w.size(), static_cast<size_t>(PIPE_BUF));
      EXPECT_EQ(w.back(), '\n');
      joined += w;
    }
    EXPECT_EQ(joined, expected);

    // A text longer than PIPE_BUF goes alone, after what was kept before it.
    const std::string long_line = std::string(PIPE_BUF + 10, 'x') + "\n";
    out.Write("before\n");
    out.Write(long_line);
    EXPECT_EQ(writes.Take(), (std::vector<std::string>{"before\n", long_line}));

    out.Write("left at the end\n");
    // Another thread is not deferred.
    std::thread([&] { out.Write("from another thread\n"); }).join();
    EXPECT_EQ(writes.Take(), std::vector<std::string>{"from another thread\n"});
  }
  EXPECT_EQ(writes.Take(), std::vector<std::string>{"left at the end\n"});
  // Without a DeferredLines, each write goes at once.
  out.Write("direct\n");
  EXPECT_EQ(writes.Take(), std::vector<std::string>{"direct\n"});
}

}  // namespace
}  // namespace pm::output
