#include "server/handlers_dsu.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "base/names.h"
#include "dateparse/date_parser.h"
#include "db/data_point_store.h"
#include "output/line_sink.h"
#include "output/sanitize.h"
#include "records/data_point.h"
#include "db/point_writer.h"
#include "server/error_status.h"
#include "server/mgo_inserter.h"
#include "server/writer_inserter.h"

namespace pm::server {

using http::Context;

namespace {

// Binds the body and fills in and checks the owner: invalid argument when the
// body does not bind, permission denied when it names another owner.
Result<records::DataPoint> BindOwned(const Context& c) {
  auto bound = records::BindDataPoint(c.request().body());
  if (!bound) return bound;
  if (bound->Header.UserID.empty()) bound->Header.UserID = std::string(kActingUser);
  if (bound->Header.UserID != kActingUser) return PermissionDeniedError("owner is not the acting user");
  return bound;
}

// Optional sign, decimal digits, 64 bits, nothing else.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign at most
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// An offset or limit: an integer that fits in 32 bits; the error text is the
// answer's.
Result<int64_t> ParseCount(std::string_view text, std::string_view name) {
  auto n = ParseInteger(text);
  if (!n) return InvalidArgumentError(std::string(name) + " not an integer");
  if (!FitsInt32(*n)) return InvalidArgumentError(std::string(name) + " out of range");
  return *n;
}

// The list filters of the query string, checked in this order; the error text
// is the answer's.
Result<db::ListQuery> ParseListQuery(Context& c) {
  db::ListQuery q;
  q.schema_name = c.Query("schema_name");
  q.schema_namespace = c.Query("schema_namespace");
  if (auto after = c.Query("created_on_or_after")) {
    output::Stderr().Write("Time is= " + output::Sanitized(*after) + "\n");
    auto t = dateparse::ParseAny(*after);
    if (!t) return std::unexpected(std::move(t.error()));
    q.created_on_or_after = *t;
  }
  if (auto before = c.Query("created_before")) {
    auto t = dateparse::ParseAny(*before);
    if (!t) return std::unexpected(std::move(t.error()));
    q.created_before = *t;
  }
  if (auto offset = c.Query("offset")) {
    auto n = ParseCount(*offset, "Offset");
    if (!n) return std::unexpected(std::move(n.error()));
    q.offset = *n;
  }
  if (auto limit = c.Query("limit")) {
    auto n = ParseCount(*limit, "Limit");
    if (!n) return std::unexpected(std::move(n.error()));
    q.limit = *n;
  }
  return q;
}

// A list answer reserves its memory in steps of this many bytes.
constexpr uint64_t kAnswerReserveStep = 1 << 20;

// Answers the list as a JSON array, with the number of records in
// X-Total-Count. Bad query parameters answer 400 with the error as a JSON
// string.
template <typename Record>
void AnswerList(Context& c,
                Status (db::DataPointStore::*list)(const db::ListQuery&,
                                                   const std::function<bool(const Record&)>&)
                    const) {
  const db::DataPointStore points(HandleFrom(c));
  const auto q = ParseListQuery(c);
  if (!q) return c.JSON(400, json::JsonString(q.error().message));
  json::JsonWriter w;
  w.BeginArray();
  int64_t count = 0;
  // The answer takes its memory from the request's share of the budget as it
  // grows, so that answers being built count as much as those waiting for a
  // socket.
  uint64_t reserved = 0;
  bool busy = false;
  const Status st = (points.*list)(*q, [&](const Record& r) {
    records::WriteJson(w, r);
    ++count;
    while (w.text().size() > reserved) {
      if (!c.Reserve(kAnswerReserveStep)) {
        busy = true;
        return false;
      }
      reserved += kAnswerReserveStep;
    }
    return true;
  });
  if (busy) return c.AbortBusy();
  if (!st) return AbortWithFailure(c, st.error());
  w.EndArray();
  c.SetHeader("X-Total-Count", std::to_string(count));
  c.JSON(200, w);
}

// A change the writer cannot make (one the change log cannot hold):
// answered 413 with the reason, as a JSON string, before anything is stored.
bool RefusedUnwritable(Context& c, const db::PointWriter& writer, std::string_view id,
                       std::optional<std::string_view> to = std::nullopt) {
  auto why = writer.Unwritable(id, to);
  if (!why) return false;
  c.JSON(413, json::JsonString(*why));
  return true;
}

// A writer that takes no write now (the change log off over a log database
// that holds a log): answered 503 with its reason, before the body is read.
bool RefusedAll(Context& c, const db::PointWriter& writer) {
  auto why = writer.Refused();
  if (!why) return false;
  c.JSON(503, json::JsonString(*why));
  return true;
}

// The change log's covering number of a change answered (docs/log-writes.md): a
// client waits for a checkpoint at least that large to find it there.
void SetCovering(Context& c, const db::Written& written) {
  if (written.log_covering_size) {
    c.SetHeader("X-Log-Covering-Size", std::to_string(*written.log_covering_size));
  }
}

}  // namespace

void PostDataPointsHandler(Context& c) {
  db::PointWriter& writer = WriterFrom(c);
  if (RefusedAll(c, writer)) return;
  auto point = BindOwned(c);
  if (!point) return AbortWithFailure(c, point.error());
  if (RefusedUnwritable(c, writer, point->Header.ID)) return;
  auto written = writer.Create(*point);
  if (!written) return AbortWithFailure(c, written.error());
  SetCovering(c, *written);
  json::JsonWriter w;
  records::WriteJson(w, *point);
  c.JSON(201, w);
}

void PatchDataPointsHandler(Context& c) {
  const std::string id(c.Param("id"));
  db::PointWriter& writer = WriterFrom(c);
  if (RefusedAll(c, writer)) return;
  auto point = BindOwned(c);
  if (!point) return AbortWithFailure(c, point.error());
  const std::string& to = point->Header.ID;
  if (RefusedUnwritable(c, writer, id, to != id ? std::optional<std::string_view>(to) : std::nullopt)) {
    return;
  }
  auto written = writer.Replace(id, *point);
  if (!written) return AbortWithWriteFailure(c, id, written.error());
  SetCovering(c, *written);
  json::JsonWriter w;
  records::WriteJson(w, *point);
  c.JSON(201, w);
}

void DeleteDataPointsHandler(Context& c) {
  const std::string id(c.Param("id"));
  output::Stdout().Write(output::Sanitized(id) + "\n");
  db::PointWriter& writer = WriterFrom(c);
  if (RefusedAll(c, writer)) return;
  if (RefusedUnwritable(c, writer, id)) return;
  auto written = writer.Delete(id);
  if (!written) return AbortWithWriteFailure(c, id, written.error());
  SetCovering(c, *written);
  c.JSON(200, R"({"message":"Deleted successfully!","status":200})");
}

void QueryDataPointsHandler(Context& c) {
  AnswerList<records::DataPoint>(c, &db::DataPointStore::List);
}

void IdsDataPointsHandler(Context& c) {
  AnswerList<records::IdDataPoint>(c, &db::DataPointStore::ListIds);
}

void CountDataPointsHandler(Context& c) {
  const db::DataPointStore points(HandleFrom(c));
  auto n = points.Count();
  if (!n) return AbortWithFailure(c, n.error());
  if (*n == 0) return c.AbortWithStatus(404);
  c.JSON(200, std::to_string(*n));
}

void GetDataPointsHandler(Context& c) {
  const std::string id(c.Param("id"));
  const db::DataPointStore points(HandleFrom(c));
  auto point = points.Get(id);
  if (!point) return AbortWithFailure(c, point.error());
  if (point->Header.UserID != kActingUser) return AbortWithAccessDenied(c, id);
  json::JsonWriter w;
  records::WriteJson(w, *point);
  c.JSON(200, w);
}

void DropDBHandler(Context& c) {
  db::PointWriter& writer = WriterFrom(c);
  if (RefusedAll(c, writer)) return;
  auto written = writer.Drop();
  if (!written) return AbortWithFailure(c, written.error());
  SetCovering(c, *written);
  c.JSON(200, json::JsonString("Success!"));
}

}  // namespace pm::server
