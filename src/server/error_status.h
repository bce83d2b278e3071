// How a handler answers a failed operation: the one table from error codes to
// HTTP statuses. Refusals and failures answer with the status alone and an
// empty body; the error's text goes only to the request's log entry.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/context.h"

namespace pm::server {

// How each code answers. The data routes answer with the status alone (the
// error attached to the log entry where `logged`); the change log's routes
// answer the same, except where `log_reason` is set: there the reason is the
// JSON string body, since a verifier acts on why the log is not served.
struct StatusRow {
  ErrorCode code;
  int status;
  bool logged;
  int log_status;
  bool log_reason;
};

inline constexpr StatusRow kStatusTable[] = {
    {ErrorCode::kInvalidArgument, 400, true, 400, false},
    {ErrorCode::kPermissionDenied, 403, false, 403, false},
    {ErrorCode::kNotFound, 404, false, 404, true},
    {ErrorCode::kAlreadyExists, 409, false, 409, false},
    {ErrorCode::kUnavailable, 500, true, 503, true},
    {ErrorCode::kInternal, 500, true, 500, false},
};

// The row of a code.
[[nodiscard]] const StatusRow& StatusRowOf(ErrorCode code);

// Aborts c with the data routes' answer of e's code.
void AbortWithFailure(http::Context& c, const Error& e);

// Answers a failed read of the change log with the log routes' answer.
void AbortWithLogFailure(http::Context& c, const Error& e);

// A replace or delete that matched none of the acting user's documents
// answers otherwise: 401 when the id is another owner's (with the line
// "Access denied to <id> by <acting user>" on standard error), and 500 with
// e attached when the id exists nowhere. Other failures as AbortWithFailure.
void AbortWithWriteFailure(http::Context& c, std::string_view id, const Error& e);

// A read that found the id under another owner: the same 401 and line.
void AbortWithAccessDenied(http::Context& c, std::string_view id);

// Every failure of the tree operations (loading, building, storing, the hash
// lookup) answers 400 with the error attached, whatever its code.
void AbortWithTreeFailure(http::Context& c, const Error& e);

}  // namespace pm::server
