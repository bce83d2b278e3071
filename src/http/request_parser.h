// RequestParser: Beast's request parser with the framing checks of this
// service, for the transport (session.h).
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/context.h"

namespace pm::http {

// Whether a Host field's value is a uri-host with an optional port (RFC 3986
// §3.2.2, §3.2.3): an IP literal in brackets, or a name of unreserved,
// percent-encoded and sub-delimiter characters (IPv4 addresses among them),
// then ":" and digits. An empty value is one (a target without authority).
bool ValidHostField(std::string_view value);

// Whether the header field whose name ends at `name_end`, in the bytes the
// parser is reading, goes on in a continuation line (obs-fold): its line's
// CRLF is followed by a space or a tab. The parser has read the byte after
// the CRLF before it hands the field over, so it is there to look at.
bool FieldIsFolded(const char* name_end);

// The request parser adds to Beast's own checks what keeps the framing of a
// request unambiguous, so that no proxy in front can see other requests on
// the connection than this service does (RFC 9112 §6.1, §6.3, §3.2). Beast
// 1.81 frames by Content-Length whenever chunked is not the last coding of
// the first Transfer-Encoding field, and then reads the rest of a chunked
// body as the next request. It also unfolds a field continued on the next
// line (obs-fold), which proxies read in other ways (a folded
// Transfer-Encoding or Content-Length frames the body differently for
// each): a folded field in any header is refused (RFC 9112 §5.2). So is a
// Host field that is not a host and port (RFC 9112 §3.2). A refused request
// gets its answer (refusal()) and the connection is closed after it.
//
// Beast also holds a header field's name and value in at most 65533 bytes
// each and throws std::length_error from inside the read for a longer one,
// which would end the process: such a field is refused here as a header
// over the limit instead (answered 431), as is a header of more than
// field_limit() fields.
class RequestParser final : public http::request_parser<http::string_body> {
 public:
  // The answer to a request refused for its framing or its Host field.
  std::optional<http::status> refusal() const { return refusal_; }

  void field_limit(size_t fields) { field_limit_ = fields; }

  // What the fields read so far hold in the parsed header, allocation
  // overhead included.
  uint64_t field_bytes() const { return field_bytes_; }

 private:
  static constexpr size_t kMaxFieldBytes = 65533;
  // What a field of the parsed header holds beyond its name and value: its
  // node in Beast's list and set, and the allocator's own.
  static constexpr uint64_t kFieldOverhead = 96;

  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;

  // The codings of all Transfer-Encoding fields form one list, in order.
  void AddCodings(boost::beast::string_view value);

  size_t field_limit_ = 100;
  size_t fields_ = 0;
  uint64_t field_bytes_ = 0;
  int host_fields_ = 0;
  bool has_content_length_ = false;
  bool has_transfer_encoding_ = false;
  bool last_is_chunked_ = false;
  bool chunked_not_last_ = false;
  bool other_codings_ = false;
  bool folded_ = false;
  bool bad_host_ = false;
  std::optional<http::status> refusal_;
};

}  // namespace pm::http
