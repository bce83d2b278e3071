// The write handlers make every data point write through the writer they
// are given ("WRITER"), refuse what it cannot write with 413 before any
// write, and answer its failures as the store's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/point_writer.h"
#include "server/handlers_dsu.h"
#include "server/writer_inserter.h"

namespace pm::server {
namespace {

// Records each call and answers with `result` (a success with `covering`
// as its covering number); refuses ids named "long".
class FakeWriter final : public db::PointWriter {
 public:
  // Each question is kept as "id", or "id>to" when a second id comes with it, so a test can tell a
  // replace in place ("a") from a move ("a>b"). The comparison with `to` needs no check first,
  // because an empty optional equals no string.
  std::optional<std::string> Unwritable(std::string_view id,
                                        std::optional<std::string_view> to) const override {
    asked.push_back(std::string(id) + (to ? ">" + std::string(*to) : ""));
    if (id == "long" || to == "long") return "too long";
    return std::nullopt;
  }
  std::optional<std::string> Refused() const override { return refused; }
  Result<db::Written> Create(records::DataPoint& dp) override {
    return Call("create " + dp.Header.ID);
  }
  Result<db::Written> Replace(std::string_view id, const records::DataPoint& dp) override {
    return Call("replace " + std::string(id) + " by " + dp.Header.ID);
  }
  Result<db::Written> Delete(std::string_view id) override {
    return Call("delete " + std::string(id));
  }
  // Gives one status per oid, each a copy of `result`, so the answer lines up with the list passed
  // in.
  std::vector<Status> RemoveMarked(const std::vector<records::ObjectId>& oids) override {
    calls.push_back("remove");
    return std::vector<Status>(oids.size(), result);
  }
  Result<db::Written> Drop() override { return Call("drop"); }

  Status result;
  std::optional<uint64_t> covering;
  std::optional<std::string> refused;
  // Mutable because Unwritable is const and still has to record what it was asked.
  mutable std::vector<std::string> asked;
  std::vector<std::string> calls;

 private:
  // The call is recorded before `result` is looked at, so a write that fails still shows in
  // `calls`: "create failed" expects both the 409 and {"create a"}.
  Result<db::Written> Call(std::string what) {
    calls.push_back(std::move(what));
    if (!result) return std::unexpected(result.error());
    return db::Written{covering};
  }
};

// The id goes into the JSON as it stands, with no escaping, so it must hold no quote or backslash.
std::string Point(std::string_view id) {
  return R"({"header":{"id":")" + std::string(id) +
         R"(","creation_date_time":"2021-03-04T05:06:07+02:00"},"body":null})";
}

struct Answer {
  int status;
  std::string body;
  std::string covering;  // X-Log-Covering-Size, "" when absent
};

// Runs a handler directly, with no router before it, so what a route would supply is set here by
// hand: the id parameter and the writer under kWriterKey. The writer is only borrowed and must
// outlive the call.
Answer Handle(FakeWriter& writer, http::http::verb verb, std::string_view id, std::string body,
              void (*handler)(http::Context&)) {
  http::Request req(verb, "/dsu/dataPoints", 11);
  req.body() = std::move(body);
  http::Context c(req, "/dsu/dataPoints", "", "127.0.0.1");
  // An empty id means a route without one, as for create and drop; the parameter is then left
  // unset rather than set to "".
  if (!id.empty()) c.SetParam("id", std::string(id));
  c.Set(kWriterKey, static_cast<db::PointWriter*>(&writer));
  handler(c);
  return {c.status(), c.response().body(), std::string(c.response()["X-Log-Covering-Size"])};
}

TEST(PointWriterTest, HandlersWriteThroughTheWriterTheyAreGiven) {
  using http::http::verb;
  const Status denied = PermissionDeniedError("other owner");
  // `id` is the route's id and `body` carries its own. Where a replace has two different ids it is
  // a move: "a" with Point("b") asks "a>b" and then calls "replace a by b". An empty `result` is a
  // success. The 413 rows expect a question but no call, which shows that the refusal comes before
  // the write. Drop names no record and so asks nothing. A replace denied by the writer is 401 and
  // a delete that finds nothing is 500, not the 403 and 404 that the codes suggest.
  const struct {
    const char* name;
    verb method;
    const char* id;  // the route's
    std::string body;
    void (*handler)(http::Context&);
    Status result;
    int status;
    std::vector<std::string> asked;
    std::vector<std::string> calls;
  } cases[] = {
      {"create", verb::post, "", Point("a"), PostDataPointsHandler, {}, 201, {"a"}, {"create a"}},
      {"create refused", verb::post, "", Point("long"), PostDataPointsHandler, {}, 413, {"long"}, {}},
      {"create failed", verb::post, "", Point("a"), PostDataPointsHandler,
       AlreadyExistsError("dup"), 409, {"a"}, {"create a"}},
      {"replace", verb::put, "a", Point("a"), PatchDataPointsHandler, {}, 201, {"a"}, {"replace a by a"}},
      {"move", verb::put, "a", Point("b"), PatchDataPointsHandler, {}, 201, {"a>b"}, {"replace a by b"}},
      {"move refused", verb::put, "a", Point("long"), PatchDataPointsHandler, {}, 413, {"a>long"}, {}},
      {"replace of another's", verb::put, "a", Point("a"), PatchDataPointsHandler, denied, 401, {"a"},
       {"replace a by a"}},
      {"delete", verb::delete_, "a", "", DeleteDataPointsHandler, {}, 200, {"a"}, {"delete a"}},
      {"delete refused", verb::delete_, "long", "", DeleteDataPointsHandler, {}, 413, {"long"}, {}},
      {"delete of none", verb::delete_, "a", "", DeleteDataPointsHandler, NotFoundError("none"), 500,
       {"a"}, {"delete a"}},
      {"drop", verb::delete_, "", "", DropDBHandler, {}, 200, {}, {"drop"}},
      {"drop failed", verb::delete_, "", "", DropDBHandler, UnavailableError("down"), 500, {}, {"drop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, since `asked` and `calls` only grow and would carry over into
    // the next one.
    FakeWriter writer;
    writer.result = c.result;
    const Answer a = Handle(writer, c.method, c.id, c.body, c.handler);
    EXPECT_EQ(a.status, c.status);
    // The reason from Unwritable is sent as a JSON string, hence the quotes within the expected
    // text.
    if (c.status == 413) {
      EXPECT_EQ(a.body, "\"too long\"");
    }
    EXPECT_EQ(writer.asked, c.asked);
    EXPECT_EQ(writer.calls, c.calls);
  }
}

// A change the writer logged is answered with its covering number; one it
// did not log, or that failed, with none.
TEST(PointWriterTest, AChangeIsAnsweredWithItsCoveringNumber) {
  using http::http::verb;
  const struct {
    verb method;
    const char* id;
    std::string body;
    void (*handler)(http::Context&);
  } writes[] = {
      {verb::post, "", Point("a"), PostDataPointsHandler},
      {verb::put, "a", Point("b"), PatchDataPointsHandler},
      {verb::delete_, "a", "", DeleteDataPointsHandler},
      {verb::delete_, "", "", DropDBHandler},
  };
  for (const auto& w : writes) {
    // Drop has neither body nor id to show in the trace, so it is named by its handler.
    SCOPED_TRACE(w.handler == DropDBHandler ? "drop" : w.body + " " + w.id);
    FakeWriter logged;
    logged.covering = 12345;
    EXPECT_EQ(Handle(logged, w.method, w.id, w.body, w.handler).covering, "12345");
    // `covering` stays empty here while the write succeeds, so the missing header says "not
    // logged" and not "failed".
    FakeWriter unlogged;
    EXPECT_EQ(Handle(unlogged, w.method, w.id, w.body, w.handler).covering, "");
    // The number is set here too, but Call returns the error before it builds a Written, so 12345
    // must not turn up in the answer.
    FakeWriter failed;
    failed.covering = 12345;
    failed.result = UnavailableError("down");
    EXPECT_EQ(Handle(failed, w.method, w.id, w.body, w.handler).covering, "");
  }
}

// A writer that takes no write now: every write route answers 503 with its
// reason, and nothing reaches the writer, not even the bound's question.
TEST(PointWriterTest, AWriterThatRefusesEveryWriteIsAnswered503WithItsReason) {
  using http::http::verb;
  // Two rows would go wrong for another reason if the handler got further: a body that is not
  // JSON, and the id "long", which is 413 in the first test. A 503 for them shows that Refused is
  // asked first.
  const struct {
    verb method;
    const char* id;
    std::string body;
    void (*handler)(http::Context&);
  } writes[] = {
      {verb::post, "", Point("a"), PostDataPointsHandler},
      {verb::put, "a", Point("b"), PatchDataPointsHandler},
      {verb::put, "a", "not json", PatchDataPointsHandler},
      {verb::delete_, "long", "", DeleteDataPointsHandler},
      {verb::delete_, "", "", DropDBHandler},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.handler == DropDBHandler ? "drop" : w.body + " " + w.id);
    FakeWriter writer;
    // `result` is still a success, so a handler that skipped Refused would write and answer with a
    // success status.
    writer.refused = "the log is off";
    const Answer a = Handle(writer, w.method, w.id, w.body, w.handler);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "\"the log is off\"");
    EXPECT_EQ(a.covering, "");
    EXPECT_TRUE(writer.asked.empty());
    EXPECT_TRUE(writer.calls.empty());
  }
}

// The body is a valid point and only the writer under kWriterKey is missing, so the throw cannot
// be put down to the input.
TEST(PointWriterTest, WithoutAWriterAWriteIsAPanic) {
  http::Request req(http::http::verb::post, "/dsu/dataPoints", 11);
  req.body() = Point("a");
  http::Context c(req, "/dsu/dataPoints", "", "127.0.0.1");
  EXPECT_THROW(PostDataPointsHandler(c), http::Panic);
}

}  // namespace
}  // namespace pm::server
