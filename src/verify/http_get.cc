/*
 * Fetches one URL with a fresh libcurl handle, which the unique_ptr releases on every return. The
 * body is gathered by a callback while curl_easy_perform blocks, and the status is read after the
 * transfer has succeeded.
 */
#include "verify/http_get.h"

#include <curl/curl.h>

#include <memory>

namespace pm::verify {
namespace {

constexpr size_t kMaxBody = 64u << 20;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Checked before the append, so the body does not grow past the limit; the short count makes
  // curl_easy_perform fail, and HttpGet returns an error instead of a cut body.
  if (body->size() + n > kMaxBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

}  // namespace

Result<HttpAnswer> HttpGet(const std::string& url) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (curl == nullptr) return InternalError("cannot start libcurl");
  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which matters in programs with threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(curl.get());
  // A status such as 404 still counts as CURLE_OK, so callers must check answer.status.
  if (rc != CURLE_OK) {
    return UnavailableError("GET " + url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace pm::verify
