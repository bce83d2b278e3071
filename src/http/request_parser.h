// RequestParser: Beast's request parser with the framing checks of this
// service, for the transport (http_server.cc).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <optional>

#include "http/context.h"

namespace pm::http {

// The request parser adds to Beast's own checks what keeps the framing of a
// request unambiguous, so that no proxy in front can see other requests on
// the connection than this service does (RFC 9112 §6.1, §6.3, §3.2). Beast
// 1.81 frames by Content-Length whenever chunked is not the last coding of
// the first Transfer-Encoding field, and then reads the rest of a chunked
// body as the next request. A refused request gets its answer
// (refusal()) and the connection is closed after it.
//
// Beast also holds a header field's name and value in at most 65533 bytes
// each and throws std::length_error from inside the read for a longer one,
// which would end the process: such a field is refused here as a header
// over the limit instead (answered 431).
class RequestParser final : public http::request_parser<http::string_body> {
 public:
  // The answer to a request refused for its framing or its Host field.
  std::optional<http::status> refusal() const { return refusal_; }

 private:
  static constexpr size_t kMaxFieldBytes = 65533;

  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::host) ++host_fields_;
    if (name == http::field::content_length) has_content_length_ = true;
    if (name == http::field::transfer_encoding) AddCodings(value);
    get().insert(name, name_string, value);
  }

  // The codings of all Transfer-Encoding fields form one list, in order.
  void AddCodings(boost::beast::string_view value) {
    has_transfer_encoding_ = true;
    while (!value.empty()) {
      const size_t comma = std::min(value.find(','), value.size());
      boost::beast::string_view coding = value.substr(0, comma);
      value.remove_prefix(std::min(comma + 1, value.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (coding.empty()) continue;
      if (last_is_chunked_) chunked_not_last_ = true;
      last_is_chunked_ = boost::beast::iequals(coding, "chunked");
      if (!last_is_chunked_) other_codings_ = true;
    }
  }

  void on_header_impl(boost::beast::error_code& ec) override {
    const bool host_ok = host_fields_ == 1 || (host_fields_ == 0 && get().version() < 11);
    if (has_transfer_encoding_ && (!last_is_chunked_ || chunked_not_last_ || has_content_length_)) {
      refusal_ = http::status::bad_request;  // the body's end is not known
    } else if (has_transfer_encoding_ && other_codings_) {
      refusal_ = http::status::not_implemented;  // framed, but not decodable here
    } else if (!host_ok) {
      refusal_ = http::status::bad_request;
    }
    if (refusal_) ec = http::error::bad_transfer_encoding;
  }

  int host_fields_ = 0;
  bool has_content_length_ = false;
  bool has_transfer_encoding_ = false;
  bool last_is_chunked_ = false;
  bool chunked_not_last_ = false;
  bool other_codings_ = false;
  std::optional<http::status> refusal_;
};

}  // namespace pm::http
