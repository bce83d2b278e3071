#include "http/session_parts.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/memory.h"

namespace pm::http::internal {

Response ServiceUnavailable() {
  Response res(http::status::service_unavailable, 11);
  res.set(http::field::retry_after, "1");
  res.prepare_payload();
  return res;
}

void NoteFreed(uint64_t bytes) {
  constexpr uint64_t kTrimAfterBytes = 4 << 20;
  static std::atomic<uint64_t> freed{0};
  if (bytes == 0) return;
  if (freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfterBytes) return;
  freed.store(0, std::memory_order_relaxed);
  ReturnFreedMemory();
}

bool ClientGone(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace pm::http::internal
