// How a handler answers a failed operation: the one table from error codes to
// HTTP statuses. Refusals and failures answer with the status alone and an
// empty body; the error's text goes only to the request's log entry.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/context.h"

namespace pm::server {

// Aborts c with the status of e's code:
//   invalid argument          400, e attached
//   permission denied         403
//   not found                 404
//   already exists            409
//   unavailable, internal     500, e attached
void AbortWithFailure(http::Context& c, const Error& e);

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
