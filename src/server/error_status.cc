/*
 * Turns a failed operation's Error into the abort that answers the request; the write variant
 * picks out two codes and hands the rest to the general mapping.
 */
#include "server/error_status.h"

#include <string>

#include "base/names.h"
#include "output/line_sink.h"
#include "output/sanitize.h"

namespace pm::server {

void AbortWithFailure(http::Context& c, const Error& e) {
  switch (e.code) {
    case ErrorCode::kInvalidArgument:
      return c.AbortWithError(400, e.message);
    case ErrorCode::kPermissionDenied:
      return c.AbortWithStatus(403);
    case ErrorCode::kNotFound:
      return c.AbortWithStatus(404);
    case ErrorCode::kAlreadyExists:
      return c.AbortWithStatus(409);
    // These leave the switch for the 500 below, as would a code with no case here.
    case ErrorCode::kUnavailable:
    case ErrorCode::kInternal:
      break;
  }
  c.AbortWithError(500, e.message);
}

void AbortWithAccessDenied(http::Context& c, std::string_view id) {
  output::Stderr().Write("Access denied to " + output::Sanitized(id) + " by " +
                         std::string(kActingUser) + "\n");
  c.AbortWithStatus(401);
}

void AbortWithWriteFailure(http::Context& c, std::string_view id, const Error& e) {
  // Both codes must be caught before AbortWithFailure, which would answer them 403 and 404, as it
  // does when a posted body names another owner.
  if (e.code == ErrorCode::kPermissionDenied) return AbortWithAccessDenied(c, id);
  if (e.code == ErrorCode::kNotFound) return c.AbortWithError(500, e.message);
  AbortWithFailure(c, e);
}

void AbortWithTreeFailure(http::Context& c, const Error& e) { c.AbortWithError(400, e.message); }

}  // namespace pm::server
