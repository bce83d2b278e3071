/*
 * Sends a text body by blocking POST through a libcurl handle that lives as long as the poster, so
 * that a connection can be used again by the next call. The constructor makes the handle and its
 * header list; PostText sets its options, runs the transfer, which fills the answer's body through
 * AppendBody, and then reads the status and content type. An HTTP error status is still an answer:
 * only a failed transfer gives an error.
 */
#include "tlog/witness_http.h"

#include <curl/curl.h>

#include <mutex>

namespace pm::tlog {
namespace {

// Cosignature lines are short; a longer answer is no witness's.
constexpr size_t kMaxAnswer = 64 * 1024;

// libcurl may call this many times for one answer, so the limit is on the sum: with 65 000 bytes
// held, a chunk of 536 fits and one of 537 does not.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxAnswer) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpPoster::Handle {
  std::unique_ptr<CURL, CurlFree> curl{curl_easy_init()};
  std::unique_ptr<curl_slist, SlistFree> headers{
      curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8")};
};

HttpPoster::HttpPoster(std::chrono::milliseconds timeout) : timeout_(timeout) {
  // curl_easy_init would set libcurl up itself, but not safely from several
  // witness threads at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_ = std::make_unique<Handle>();
}

HttpPoster::~HttpPoster() = default;

Result<PostAnswer> HttpPoster::PostText(const std::string& url, const std::string& body) {
  CURL* c = handle_->curl.get();
  if (c == nullptr || handle_->headers == nullptr) return InternalError("cannot start libcurl");
  PostAnswer answer;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Without this libcurl may use signals for time-outs, which does not go with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle_->headers.get());
  // libcurl keeps the pointer and does not copy, so body must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return UnavailableError("POST " + url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // The string belongs to the handle, hence the copy; it stays null when the answer had no
  // Content-Type.
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    answer.content_type = type;
  }
  return answer;
}

Post HttpPoster::AsPost() {
  return [this](const std::string& url, const std::string& body) { return PostText(url, body); };
}

}  // namespace pm::tlog
