/*
 * Settles an answer's budget charge against its body length, swapping in a 503 when a large read
 * does not fit, and probes sockets without blocking. Only the freed-byte count is state kept
 * between calls.
 */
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
  // fetch_add gives the count before this call, so bytes is added again: 3 MiB counted plus 1 MiB
  // now reaches the threshold.
  if (freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfterBytes) return;
  freed.store(0, std::memory_order_relaxed);
  ReturnFreedMemory();
}

bool HoldAnswer(http::verb method, Response& response, BudgetCharge& request_charge,
                BudgetCharge& answer_charge) {
  answer_charge.TakeFrom(request_charge);
  const bool read = method == http::verb::get || method == http::verb::head;
  bool refused = false;
  // By length: what a string holds beyond it was never touched, and
  // untouched pages of a large allocation are not resident.
  const uint64_t size = response.body().size();
  if (size > answer_charge.bytes()) {
    const uint64_t missing = size - answer_charge.bytes();
    if (read && size > kSmallAnswerBytes && !answer_charge.TryGrow(missing)) {
      FreeBody(response);
      response = ServiceUnavailable();
      refused = true;
    } else if (answer_charge.bytes() < size) {
      // Only writes and small answers get here; a TryGrow that succeeded above has already raised
      // the charge to size.
      answer_charge.GrowAnyway(missing);
    }
  }
  // Measured again because a 503 has emptied the body, which drops the charge to 0.
  answer_charge.ShrinkTo(response.body().size());
  return refused;
}

bool ClientGone(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // An end of stream gives 0, and an open but silent connection EAGAIN, so neither counts as gone.
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace pm::http::internal
