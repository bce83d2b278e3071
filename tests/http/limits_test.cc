// The transport's limits on what a client may make it hold and for how
// long: the Host field and the number of header fields, the budget charged
// as a request is read, the body and idle time-outs, and the places given
// up by idle connections for clients that wait.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "transport_testing.h"
#include "http/request_parser.h"

namespace pm::http {
namespace {

using namespace transport_testing;  // NOLINT: the fixtures of these tests

TEST(TransportTest, HostFieldsAreHostAndPort) {
  struct Case {
    std::string_view value;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},     {"127.0.0.1:22132", true}, {"[::1]:8080", true},
      {"[v1.fe]", true},         {"", true},                {"a%2Db", true},
      {"x y", false},            {"x:80:80", false},        {"x:8a", false},
      {"[::1", false},           {"[::1]x", false},         {"a%2", false},
      {"a/b", false},            {"a@b", false},            {"\x7f", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ValidHostField(tc.value), tc.valid) << tc.value;
}

// Up to the limit of fields, a header is served.
TEST(TransportTest, HeaderAtTheFieldLimitIsServed) {
  Connection c(Server().port);
  c.Send("GET /fast HTTP/1.1\r\nHost: [::1]:80\r\n" + TinyFields(99) + "\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
}

// Bodies announced and never sent hold nothing of the budget: they each
// announce what fits it, so charging what is announced would keep every
// large answer out for as long as they stall.
TEST(TransportTest, AnnouncedBodiesThatNeverComeHoldNoBudget) {
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Connection>(BudgetServer().port));
    stalled.back()->Send(i % 2 == 0
                             ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\na"
                             : "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                               "\r\n2dc6c0\r\na");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(BigAnswerComesWithin5s(BudgetServer().port));
}

// A request begun must make progress: one that stops coming (in its header,
// its body, between chunks) is closed after the body time-out, however
// long it was; one that goes on coming, slowly, is served.
TEST(TransportTest, RequestThatStopsComingIsClosedAfterTheBodyTimeOut) {
  const std::string stops[] = {
      "GET /fast HTTP/1.1\r\nHost: x\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n\"ab",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\"ab\"\r\n",
  };
  for (const auto& request : stops) {
    Connection c(ShortBodyTimeOutServer().port);
    c.Send(request);
    EXPECT_TRUE(c.Closed()) << request;
  }
  Connection slow(ShortBodyTimeOutServer().port);
  for (std::string_view piece : {"POST /echo HTTP/1.1\r\nHost: x\r\n", "Content-Length: 6\r\n\r\n",
                                 "\"sl", "ow\""}) {
    slow.Send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(slow.ReadUntil("\"slow\"").find("HTTP/1.1 200"), std::string::npos);
  // Idle between requests is not a request that stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  slow.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(slow.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
}

// A connection that waits for a request longer than the idle time-out is
// closed, new or kept alive after an answer; one in a request is not.
TEST(TransportTest, IdleConnectionsAreClosedAfterTheIdleTimeOut) {
  Connection fresh(ShortIdleTimeOutServer().port);
  Connection kept(ShortIdleTimeOutServer().port);
  kept.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(kept.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  Connection slow(ShortIdleTimeOutServer().port);
  slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n\"sl");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fresh.Closed());
  EXPECT_TRUE(kept.Closed());
  slow.Send("ow\"");
  EXPECT_NE(slow.ReadUntil("\"slow\"").find("HTTP/1.1 200"), std::string::npos);
}

// When every place is taken and a client waits, the connection that has
// waited longest for a request is closed for it; no other is.
TEST(TransportTest, WaitingClientTakesThePlaceOfTheLongestIdle) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kFewPlaces; ++i) {
    idle.push_back(std::make_unique<Connection>(FewPlacesServer().port));
    // Each is accepted (and so idle) before the next connects.
    idle.back()->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(idle.back()->ReadUntil("\"fast\"").find("\"fast\""), std::string::npos) << i;
  }
  Connection late(FewPlacesServer().port);
  late.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(late.ReadUntil("\"fast\"").find("\"fast\""), std::string::npos);
  EXPECT_TRUE(idle.front()->Closed());
  for (int i = 1; i < kFewPlaces; ++i) {
    idle[i]->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle[i]->ReadUntil("\"fast\"").find("\"fast\""), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace pm::http
