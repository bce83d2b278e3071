// Error: the value every fallible operation gives back instead of throwing: a
// code from a short fixed list and a message. Callers decide from the code how
// to answer (the server maps codes to HTTP statuses in one place); the message
// reaches nothing but the request's log entry.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pm {

enum class ErrorCode {
  // The caller's input is unusable as given: a body that does not bind, a
  // hash that is not hexadecimal, a date that does not parse, nothing to
  // build a tree over.
  kInvalidArgument,
  // The thing asked for does not exist: no document matched.
  kNotFound,
  // A thing with the same key exists already: a duplicate key.
  kAlreadyExists,
  // The thing exists but belongs to someone else.
  kPermissionDenied,
  // The database (or the network, or the listening socket) did not serve the
  // request; trying again later may succeed.
  kUnavailable,
  // Something that should hold does not: stored rows that do not form a
  // tree, a record the document format cannot hold.
  kInternal,
};

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;
};

// A result that is either a value or an Error.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that gives nothing but success or an Error.
using Status = std::expected<void, Error>;

// One maker per code, for `return InvalidArgumentError("...");` in any of the
// above.
[[nodiscard]] inline std::unexpected<Error> MakeError(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}
[[nodiscard]] inline std::unexpected<Error> InvalidArgumentError(std::string message) {
  return MakeError(ErrorCode::kInvalidArgument, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> NotFoundError(std::string message) {
  return MakeError(ErrorCode::kNotFound, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> AlreadyExistsError(std::string message) {
  return MakeError(ErrorCode::kAlreadyExists, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> PermissionDeniedError(std::string message) {
  return MakeError(ErrorCode::kPermissionDenied, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> UnavailableError(std::string message) {
  return MakeError(ErrorCode::kUnavailable, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> InternalError(std::string message) {
  return MakeError(ErrorCode::kInternal, std::move(message));
}

}  // namespace pm
