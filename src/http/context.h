// Context: one request's view of the world while it runs the middleware chain:
// the request, its decoded path and parameters, a key/value store, and the
// response being prepared. A stage calls Next() to run the rest of the chain;
// aborting stops the chain after the current stage.
#pragma once

#include <boost/beast/http.hpp>

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace pm::http {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Context;
using Stage = std::function<void(Context&)>;

// Thrown by a stage for a failure it cannot answer itself; the recovery stage
// reports it and answers 500.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Context {
 public:
  Context(const Request& request, std::string path, std::string_view raw_query,
          std::string remote_address);

  const Request& request() const { return request_; }
  std::string_view method() const { return request_.method_string(); }
  // The percent-decoded request path.
  const std::string& path() const { return path_; }
  std::string_view raw_query() const { return raw_query_; }
  const std::string& remote_address() const { return remote_address_; }

  // A path parameter of the matched route ("" when absent).
  std::string_view Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
  }

  // The first value of a query parameter, or nullopt when its name does not
  // occur in the query string (an empty value still counts as present).
  [[nodiscard]] std::optional<std::string> Query(std::string_view name);

  // The request's key/value store.
  void Set(std::string key, std::any value) { store_[std::move(key)] = std::move(value); }
  // Throws Panic when the key is missing: its absence is a wiring fault.
  const std::any& MustGet(const std::string& key) const;

  // Response operations.
  void SetHeader(std::string_view name, std::string_view value) { response_.set(name, value); }
  void SetStatus(int status) { response_.result(static_cast<unsigned>(status)); }
  int status() const { return static_cast<int>(response_.result_int()); }
  // Answers with status and a JSON text (compact, no trailing line feed).
  void JSON(int status, std::string json_text);
  // Answers with what w wrote; a writer that failed is a Panic (answered 500).
  void JSON(int status, json::JsonWriter& w);
  // Answers with a plain body of the given content type.
  void Text(int status, std::string_view content_type, std::string body);
  void AbortWithStatus(int status);
  // 503 with Retry-After and an empty body: the memory budget is spent.
  void AbortBusy();
  void AbortWithError(int status, std::string error);
  void AddError(std::string error) { errors_.push_back(std::move(error)); }
  const std::vector<std::string>& errors() const { return errors_; }

  bool written() const { return written_; }
  bool aborted() const { return index_ >= kAborted; }
  void Abort() { index_ = kAborted; }

  // Runs the chain from the next stage on.
  void Next();
  void RunChain(std::span<const Stage> chain) {
    chain_ = chain;
    index_ = static_cast<size_t>(-1);
    Next();
  }

  Response& response() { return response_; }

  // An answer being built takes its memory from the request's share of the
  // memory budget as it grows: Reserve asks for `bytes` more, and gives false
  // when the budget has no room (the handler then answers AbortBusy()).
  // Without a reservation set (no budget), every request is granted.
  using Reservation = std::function<bool(uint64_t)>;
  void SetReservation(Reservation reservation) { reservation_ = std::move(reservation); }
  [[nodiscard]] bool Reserve(uint64_t bytes) { return !reservation_ || reservation_(bytes); }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 30;

  const Request& request_;
  std::string path_;
  std::string_view raw_query_;
  std::string remote_address_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::map<std::string, std::any, std::less<>> store_;
  std::vector<std::string> errors_;
  Response response_;
  bool written_ = false;
  Reservation reservation_;
  std::span<const Stage> chain_;
  size_t index_ = static_cast<size_t>(-1);
};

// Percent-decodes s; "+" stays "+" unless plus_is_space. Nullopt for a bad escape.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Splits a raw query string into decoded pairs in order. Pairs that hold a
// semicolon or a bad escape are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace pm::http
