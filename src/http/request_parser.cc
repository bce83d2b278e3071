#include "http/request_parser.h"

#include <algorithm>

namespace pm::http {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// unreserved / sub-delims of RFC 3986 §2.
bool IsNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name (IPv4 addresses are reg-names too): percent escapes complete.
bool ValidRegName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return false;
      i += 2;
    } else if (!IsNameChar(name[i])) {
      return false;
    }
  }
  return true;
}

// What is inside the brackets of an IP literal: an IPv6 address or IPvFuture,
// taken by their characters only (hex digits, ':', '.', and IPvFuture's
// unreserved and sub-delims after "v").
bool ValidIpLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  return std::all_of(inside.begin(), inside.end(),
                     [](char c) { return IsNameChar(c) || c == ':'; });
}

}  // namespace

bool ValidHostField(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !ValidIpLiteral(host.substr(1, close - 1))) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!ValidRegName(host)) return false;
  }
  return std::all_of(port.begin(), port.end(), IsDigit);
}

bool FieldIsFolded(const char* name_end) {
  // The field's line ends at its first CR, which Beast has checked is
  // followed by LF.
  const char* p = name_end;
  while (*p != '\r') ++p;
  return p[2] == ' ' || p[2] == '\t';
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes ||
      ++fields_ > field_limit_) {
    ec = http::error::header_limit;
    return;
  }
  // The name is always a view of the bytes read, the value only when it
  // was not unfolded.
  if (FieldIsFolded(name_string.data() + name_string.size())) folded_ = true;
  if (name == http::field::host) {
    ++host_fields_;
    if (!ValidHostField(value)) bad_host_ = true;
  }
  if (name == http::field::content_length) has_content_length_ = true;
  if (name == http::field::transfer_encoding) AddCodings(value);
  field_bytes_ += name_string.size() + value.size() + kFieldOverhead;
  get().insert(name, name_string, value);
}

void RequestParser::AddCodings(boost::beast::string_view value) {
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

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  const bool host_ok =
      !bad_host_ && (host_fields_ == 1 || (host_fields_ == 0 && get().version() < 11));
  if (folded_) {
    refusal_ = http::status::bad_request;  // framed differently by others
  } else if (has_transfer_encoding_ &&
             (!last_is_chunked_ || chunked_not_last_ || has_content_length_)) {
    refusal_ = http::status::bad_request;  // the body's end is not known
  } else if (has_transfer_encoding_ && other_codings_) {
    refusal_ = http::status::not_implemented;  // framed, but not decodable here
  } else if (!host_ok) {
    refusal_ = http::status::bad_request;
  }
  if (refusal_) ec = http::error::bad_transfer_encoding;
}

}  // namespace pm::http
