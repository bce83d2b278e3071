// The admin token (PM_ADMIN_TOKEN) in front of the two destructive routes:
// what each Authorization value gets, what the refusal leaves behind (the
// data, the answer, the line on standard error), and that an unset or empty
// token and CORS preflights answer as without the guard.
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// Token68 characters of every kind, so that none is mangled on the way.
constexpr std::string_view kToken = "s3cr3t-Tok.en_~+/=";

struct GuardedRoute {
  const char* path;
  // What the route destroys: a collection that holds documents before and
  // none after a served request.
  const char* collection;
};

const GuardedRoute kGuarded[] = {
    {"/manage/dropdb", "dataPoints"},
    {"/dsu/merkle_clear", "trees"},
};

class AdminTokenTest : public ServiceTest {
 protected:
  // Frees the port; the next test gets a fresh shared server.
  void TearDown() override { own_.reset(); }

  // Replaces the shared server by one with PM_ADMIN_TOKEN set to `token`.
  void StartWithToken(std::string token) {
    StopService();
    own_ = PmServer::Start(MongoUri(), {{"PM_ADMIN_TOKEN", std::move(token)}});
    ASSERT_TRUE(own_);
  }
  PmServer& serving() { return own_ ? *own_ : server(); }

  // One data point and its stored tree, so that both routes have something
  // to remove.
  static void Populate() {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"a1"}})").status, 201);
    ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
    ASSERT_GT(db().Count("dataPoints"), 0);
    ASSERT_GT(db().Count("trees"), 0);
  }

  std::unique_ptr<PmServer> own_;
};

TEST_F(AdminTokenTest, OnlyTheBearerTokenOpensTheDestructiveRoutes) {
  StartWithToken(std::string(kToken));
  const std::string token(kToken);
  struct Case {
    const char* name;
    EnvList headers;
    bool served;
  };
  const Case cases[] = {
      {"no Authorization", {}, false},
      {"another scheme", {{"Authorization", "Basic " + token}}, false},
      {"no scheme", {{"Authorization", token}}, false},
      {"the scheme alone", {{"Authorization", "Bearer"}}, false},
      {"another token", {{"Authorization", "Bearer s3cr3t-Tok.en_~+/!"}}, false},
      {"the token and one byte more", {{"Authorization", "Bearer " + token + "x"}}, false},
      {"the token less its last byte",
       {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}}, false},
      {"two spaces", {{"Authorization", "Bearer  " + token}}, false},
      {"a tab", {{"Authorization", "Bearer\t" + token}}, false},
      {"the token in another case", {{"Authorization", "Bearer S3CR3T-TOK.EN_~+/="}}, false},
      {"two fields", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + token}},
       false},
      {"the token", {{"Authorization", "Bearer " + token}}, true},
      {"the scheme in lower case", {{"Authorization", "bearer " + token}}, true},
      {"the scheme in upper case", {{"Authorization", "BEARER " + token}}, true},
  };
  for (const GuardedRoute& route : kGuarded) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.path) + ", " + c.name);
      Populate();
      const size_t err_from = serving().Stderr().size();
      // With an Origin, so that the refusal is seen to carry the CORS
      // headers a browser needs to read it: the guard runs after CORS.
      EnvList headers = c.headers;
      headers.emplace_back("Origin", "http://client.example");
      const auto r = Http("GET", route.path, headers);
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
      if (c.served) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "\"Success!\"");
        EXPECT_EQ(db().Count(route.collection), 0);
      } else {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
        EXPECT_GT(db().Count(route.collection), 0);
        EXPECT_TRUE(serving().WaitForStderr(
            "Access denied to " + std::string(route.path) + " by 127.0.0.1\n", 5s, err_from))
            << serving().Stderr().substr(err_from);
      }
    }
  }
  // The token is written nowhere, in no request's output.
  serving().StdoutMark();
  EXPECT_EQ(serving().Stderr().find(token.substr(0, 8)), std::string::npos);
  EXPECT_EQ(serving().Stdout().find(token.substr(0, 8)), std::string::npos);
}

TEST_F(AdminTokenTest, UnsetOrEmptyTokenLeavesTheRoutesOpen) {
  for (const bool empty_token : {false, true}) {
    SCOPED_TRACE(empty_token ? "PM_ADMIN_TOKEN empty" : "PM_ADMIN_TOKEN unset");
    if (empty_token) StartWithToken("");
    for (const GuardedRoute& route : kGuarded) {
      for (const EnvList& headers :
           {EnvList{}, EnvList{{"Authorization", "Bearer " + std::string(kToken)}}}) {
        SCOPED_TRACE(std::string(route.path) + (headers.empty() ? "" : " with a bearer token"));
        Populate();
        const auto r = Http("GET", route.path, headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "\"Success!\"");
        EXPECT_FALSE(r.Header("WWW-Authenticate"));
        EXPECT_EQ(db().Count(route.collection), 0);
      }
    }
    EXPECT_EQ(serving().Stderr().find("Access denied"), std::string::npos);
  }
}

// A preflight of a guarded route is answered by the CORS stage as before the
// guard existed: the guard runs only in the route's own chain, and an
// OPTIONS request has no route.
TEST_F(AdminTokenTest, PreflightsAnswerAsWithoutAToken) {
  const EnvList preflight = {{"Origin", "http://client.example"},
                             {"Access-Control-Request-Method", "GET"},
                             {"Access-Control-Request-Headers", "authorization"}};
  std::vector<HttpResponse> open_answers;
  for (const GuardedRoute& route : kGuarded) {
    open_answers.push_back(Http("OPTIONS", route.path, preflight));
  }
  StartWithToken(std::string(kToken));
  for (size_t i = 0; i < std::size(kGuarded); ++i) {
    SCOPED_TRACE(kGuarded[i].path);
    const auto r = Http("OPTIONS", kGuarded[i].path, preflight);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.status, open_answers[i].status);
    EXPECT_EQ(r.body, open_answers[i].body);
    for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers", "Access-Control-Max-Age"}) {
      EXPECT_EQ(r.Header(name), open_answers[i].Header(name)) << name;
      EXPECT_TRUE(r.Header(name)) << name;
    }
    EXPECT_FALSE(r.Header("WWW-Authenticate"));
  }
  EXPECT_EQ(own_->Stderr().find("Access denied"), std::string::npos);
}

}  // namespace
}  // namespace pm::testing
