// The one table from error codes to statuses, and the answers of a write that
// matched nothing and of a tree failure.
#include "server/error_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::server {
namespace {

struct Answered {
  int status;
  std::vector<std::string> errors;  // what the request log would show
};

template <typename Abort>
Answered AnswerOf(Abort abort) {
  const http::Request req(http::http::verb::get, "/dsu/dataPoints/x", 11);
  http::Context c(req, "/dsu/dataPoints/x", "", "127.0.0.1");
  abort(c);
  EXPECT_TRUE(c.aborted());
  return {c.status(), c.errors()};
}

using Errors = std::vector<std::string>;

TEST(ErrorStatusTest, EachCodeHasOneStatusOnEachKindOfRoute) {
  // The log routes give the reason as the body where a verifier acts on it.
  const struct {
    ErrorCode code;
    int status;
    bool error_logged;
    int log_status;
    std::string log_body;
  } cases[] = {
      {ErrorCode::kInvalidArgument, 400, true, 400, ""},
      {ErrorCode::kPermissionDenied, 403, false, 403, ""},
      {ErrorCode::kNotFound, 404, false, 404, "\"why\""},
      {ErrorCode::kAlreadyExists, 409, false, 409, ""},
      {ErrorCode::kUnavailable, 500, true, 503, "\"why\""},
      {ErrorCode::kInternal, 500, true, 500, ""},
  };
  for (const auto& c : cases) {
    const Answered a = AnswerOf([&](http::Context& ctx) { AbortWithFailure(ctx, Error{c.code, "why"}); });
    EXPECT_EQ(a.status, c.status) << static_cast<int>(c.code);
    EXPECT_EQ(a.errors, c.error_logged ? Errors{"why"} : Errors{}) << static_cast<int>(c.code);

    const http::Request req(http::http::verb::get, "/dsu/log/checkpoint", 11);
    http::Context ctx(req, "/dsu/log/checkpoint", "", "127.0.0.1");
    AbortWithLogFailure(ctx, Error{c.code, "why"});
    EXPECT_TRUE(ctx.written() || ctx.aborted()) << static_cast<int>(c.code);
    EXPECT_EQ(ctx.status(), c.log_status) << static_cast<int>(c.code);
    EXPECT_EQ(ctx.response().body(), c.log_body) << static_cast<int>(c.code);
    const bool log_logged = c.error_logged || !c.log_body.empty();
    EXPECT_EQ(ctx.errors(), log_logged ? Errors{"why"} : Errors{}) << static_cast<int>(c.code);
  }
}

TEST(ErrorStatusTest, WriteThatMatchedNothing) {
  const struct {
    ErrorCode code;
    int status;
    Errors errors;
  } cases[] = {
      // Another owner's id: 401, the error not shown.
      {ErrorCode::kPermissionDenied, 401, {}},
      // An id that exists nowhere is a failure of the write, not a 404.
      {ErrorCode::kNotFound, 500, {"not found"}},
      // Everything else as the table says.
      {ErrorCode::kAlreadyExists, 409, {}},
      {ErrorCode::kUnavailable, 500, {"not found"}},
  };
  for (const auto& c : cases) {
    const Answered a = AnswerOf([&](http::Context& ctx) {
      AbortWithWriteFailure(ctx, "x", Error{c.code, "not found"});
    });
    EXPECT_EQ(a.status, c.status) << static_cast<int>(c.code);
    EXPECT_EQ(a.errors, c.errors) << static_cast<int>(c.code);
  }
}

TEST(ErrorStatusTest, TreeFailuresAre400WhateverTheCode) {
  for (ErrorCode code : {ErrorCode::kInvalidArgument, ErrorCode::kNotFound,
                         ErrorCode::kUnavailable, ErrorCode::kInternal}) {
    const Answered a = AnswerOf([&](http::Context& ctx) { AbortWithTreeFailure(ctx, Error{code, "t"}); });
    EXPECT_EQ(a.status, 400) << static_cast<int>(code);
    EXPECT_EQ(a.errors, Errors{"t"}) << static_cast<int>(code);
  }
}

}  // namespace
}  // namespace pm::server
