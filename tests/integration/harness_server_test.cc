// PmServer and ServiceTest, with this binary standing in for pm-server.
#include <gtest/gtest-spi.h>

#include "harness_test_util.h"

namespace pm::testing {
namespace {

// EXPECT_NONFATAL_FAILURE may only use globals in its statement.
std::unique_ptr<PmServer> g_server;

TEST(PmServer, StartWaitsForTheListeningLineAndThePort) {
  ::setenv("PM_HARNESS_PROBE", "parent", 1);
  auto server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                      {{"PM_HARNESS_HELPER", "fake-server"},
                                       {"TZ", "Pacific/Chatham"},
                                       {"PM_HARNESS_PROBE", "override"}});
  ::unsetenv("PM_HARNESS_PROBE");
  ASSERT_NE(server, nullptr);
  // The stand-in opens its port only 300 ms after the listening line.
  EXPECT_TRUE(CanConnect(kServicePort));
  EXPECT_EQ(server->Stderr(), "Server running at :22132\n");
  EXPECT_EQ(server->Stdout(), "uri=mongodb://127.0.0.1:1/ tz=Pacific/Chatham probe=override\n");

  HttpResponse r = Http("GET", "/dsu/count");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fake");

  // The port is taken now: a second server is refused before it starts.
  EXPECT_NONFATAL_FAILURE(g_server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                                           {{"PM_HARNESS_HELPER", "fake-server"}}),
                          "already taken");
  EXPECT_EQ(g_server, nullptr);

  const pid_t pid = server->Pid();
  EXPECT_EQ(server->Kill(), -SIGKILL);
  EXPECT_FALSE(server->Running());
  EXPECT_TRUE(WaitProcessGone(pid, 5s));
  EXPECT_FALSE(CanConnect(kServicePort));
}

TEST(PmServer, AServerThatEndsBeforeItIsReadyIsAFailure) {
  EXPECT_NONFATAL_FAILURE(g_server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                                           {{"PM_HARNESS_HELPER", "early-exit"}}),
                          "ended with status 1");
  EXPECT_EQ(g_server, nullptr);

  // Without waiting, the caller sees the exit and the output itself.
  auto server = PmServer::StartBinary(SelfExe(), "mongodb://127.0.0.1:1/",
                                      {{"PM_HARNESS_HELPER", "early-exit"}}, false);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->WaitForExit(10s), 1);
  EXPECT_EQ(server->Stderr(), "cannot dial mongoboom\n");
  EXPECT_EQ(server->Stdout(), "");
}

// ---------------------------------------------------------------------------
// ServiceTest, with this binary standing in for pm-server. Its tests run in
// the order written: the middle one breaks the shared processes, and the last
// one sees them back.

class SharedServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv("PM_SERVER_BINARY", SelfExe().c_str(), 1);
    ::setenv("PM_HARNESS_HELPER", "fake-server", 1);  // read by the stand-in only
  }
  static void TearDownTestSuite() {
    StopService();  // frees port 22132 for any later suite
    ::unsetenv("PM_SERVER_BINARY");
    ::unsetenv("PM_HARNESS_HELPER");
  }

  // What every test of the suite can count on.
  void ExpectFreshSharedService() {
    EXPECT_TRUE(ferretdb().Running());
    EXPECT_TRUE(server().Running());
    EXPECT_EQ(server().Stdout(), "uri=" + MongoUri() + " tz=- probe=-\n");
    EXPECT_EQ(Http("GET", "/dsu/count").body, "fake");
    // Whatever an earlier test wrote is gone.
    EXPECT_EQ(db().Count("dataPoints"), 0);
    EXPECT_TRUE(db().InsertJson("dataPoints", R"({"_id": "left over"})"));
  }
};

TEST_F(SharedServiceTest, GivesARunningServiceAndAnEmptyDatabase) {
  ExpectFreshSharedService();
  EXPECT_EQ(db().Count("dataPoints"), 1);
}

TEST_F(SharedServiceTest, ATestMayStopTheSharedProcesses) {
  ExpectFreshSharedService();
  const pid_t server_pid = server().Pid();
  const uint16_t port = ferretdb().Port();
  StopService();
  EXPECT_TRUE(WaitProcessGone(server_pid, 5s));
  EXPECT_FALSE(CanConnect(kServicePort));
  ferretdb().Stop();
  EXPECT_FALSE(CanConnect(port));
}

TEST_F(SharedServiceTest, TheNextTestGetsThemBack) { ExpectFreshSharedService(); }

}  // namespace
}  // namespace pm::testing
