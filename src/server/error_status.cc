/*
 * Turns an Error into an HTTP answer by looking its code up in kStatusTable. Data-route and
 * change-log failures share that lookup but read different columns of the row. Write failures
 * divert two codes before falling back to the table, and tree failures bypass it.
 */
#include "server/error_status.h"

#include <iterator>
#include <string>

#include "base/names.h"
#include "json/writer.h"
#include "output/line_sink.h"
#include "output/sanitize.h"

namespace pm::server {

const StatusRow& StatusRowOf(ErrorCode code) {
  for (const StatusRow& row : kStatusTable) {
    if (row.code == code) return row;
  }
  // Every code has a row (the table's test walks them all); an Error made
  // from a stray integer answers as internal.
  static_assert(kStatusTable[std::size(kStatusTable) - 1].code == ErrorCode::kInternal);
  return kStatusTable[std::size(kStatusTable) - 1];
}

namespace {

void AbortWith(http::Context& c, int status, bool logged, const Error& e) {
  if (logged) return c.AbortWithError(status, e.message);
  c.AbortWithStatus(status);
}

}  // namespace

void AbortWithFailure(http::Context& c, const Error& e) {
  const StatusRow& row = StatusRowOf(e.code);
  AbortWith(c, row.status, row.logged, e);
}

void AbortWithLogFailure(http::Context& c, const Error& e) {
  const StatusRow& row = StatusRowOf(e.code);
  if (!row.log_reason) return AbortWith(c, row.log_status, row.logged, e);
  // Attached whatever `logged` says: kNotFound has it false, yet its reason is recorded here and
  // sent with the 404.
  c.AddError(e.message);
  c.JSON(row.log_status, json::JsonString(e.message));
}

void AbortWithAccessDenied(http::Context& c, std::string_view id) {
  output::Stderr().Write("Access denied to " + output::Sanitized(id) + " by " +
                         std::string(kActingUser) + "\n");
  c.AbortWithStatus(401);
}

void AbortWithWriteFailure(http::Context& c, std::string_view id, const Error& e) {
  // Both codes must be caught before the table, which would answer 403 without the standard error
  // line, and 404 without attaching the message.
  if (e.code == ErrorCode::kPermissionDenied) return AbortWithAccessDenied(c, id);
  if (e.code == ErrorCode::kNotFound) return c.AbortWithError(500, e.message);
  AbortWithFailure(c, e);
}

void AbortWithTreeFailure(http::Context& c, const Error& e) { c.AbortWithError(400, e.message); }

}  // namespace pm::server
