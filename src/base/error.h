// Error: the value every fallible operation gives back instead of throwing.
// It carries only a message; callers decide the HTTP status, and the message
// reaches nothing but the request's log entry.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pm {

struct Error {
  std::string message;
};

inline std::unexpected<Error> MakeError(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// A result that is either a value or an Error.
template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that gives nothing but success or an Error.
using Status = std::expected<void, Error>;

}  // namespace pm
