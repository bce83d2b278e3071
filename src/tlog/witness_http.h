// The POST of add-checkpoint over HTTP(S), through libcurl: witnesses are
// outside services, usually behind HTTPS, and the call is a blocking one
// made on a witness's own thread with hard time-outs, which libcurl gives
// (with TLS and the system's CA store) where the server's Boost.Beast
// transport is server-side only. One connection per witness, kept alive
// between submissions as the witness protocol advises.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "tlog/witness_submit.h"

namespace pm::tlog {

class HttpPoster {
 public:
  // timeout bounds each POST whole, connecting included.
  explicit HttpPoster(std::chrono::milliseconds timeout);
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // One POST of body (text/plain) to url; at most 64 KiB of answer is read.
  // Not for two threads at once.
  [[nodiscard]] Result<PostAnswer> PostText(const std::string& url, const std::string& body);

  // This poster as the Post of SubmitCheckpoint; it must outlive the Post.
  Post AsPost();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::chrono::milliseconds timeout_;
};

}  // namespace pm::tlog
