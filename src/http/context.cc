/*
 * Decodes the URL parts of a request and carries the request through its stages to one answer. The
 * query string is parsed only when a stage first asks for a parameter, and the result is kept in
 * the context. Text, which both JSON forms end in, and AbortWithStatus share the flag written_:
 * the first answer stands, and later ones leave it as it is.
 */
#include "http/context.h"

namespace pm::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" passes with i = 0 and size 3, while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and a bare "a" gives an empty value.
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                               : PercentDecode(pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// request and the text behind raw_query are not copied, so both must outlive the context.
Context::Context(const Request& request, std::string path, std::string_view raw_query,
                 std::string remote_address)
    : request_(request),
      path_(std::move(path)),
      raw_query_(raw_query),
      remote_address_(std::move(remote_address)) {
  response_.version(request.version());
  response_.result(http::status::ok);
}

// The view points into params_, so a later SetParam may invalidate it.
std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Context::Query(std::string_view name) {
  if (!query_) query_ = ParseQuery(raw_query_);
  for (const auto& [k, v] : *query_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const std::any& Context::MustGet(const std::string& key) const {
  auto it = store_.find(key);
  if (it == store_.end()) throw Panic("Key \"" + key + "\" does not exist");
  return it->second;
}

void Context::JSON(int status, std::string json_text) {
  Text(status, "application/json; charset=utf-8", std::move(json_text));
}

void Context::JSON(int status, json::JsonWriter& w) {
  // Checked before Take, so that a failed writer's text never becomes an answer.
  if (w.failed()) throw Panic(w.error());
  JSON(status, w.Take());
}

void Context::Text(int status, std::string_view content_type, std::string body) {
  if (written_) return;
  SetStatus(status);
  response_.set(http::field::content_type, content_type);
  response_.body() = std::move(body);
  written_ = true;
}

void Context::AbortWithStatus(int status) {
  // An answer already written keeps its status, but the chain still stops.
  if (!written_) SetStatus(status);
  written_ = true;
  Abort();
}

void Context::AbortBusy() {
  if (!written_) {
    response_.set(http::field::retry_after, "1");
    response_.body().clear();
  }
  AbortWithStatus(503);
}

void Context::AbortWithError(int status, std::string error) {
  AddError(std::move(error));
  AbortWithStatus(status);
}

// index_ is shared by nested calls: when a stage calls Next, the inner loop runs the remaining
// stages, and the outer loop then finds index_ past the end. Abort moves index_ far beyond the
// chain, which ends every loop the same way.
void Context::Next() {
  ++index_;
  while (index_ < chain_.size()) {
    chain_[index_](*this);
    ++index_;
  }
}

}  // namespace pm::http
