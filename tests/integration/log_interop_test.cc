// Runs the Go checks of the change log (tests/interop/tlog/) against a log
// the service's own log library wrote, served by the service's log routes
// (pm-log-fixture): the Go code parses and opens its checkpoints, verifies
// its JSON proofs and proofs it builds from the tiles itself, and reads the
// log through two tile clients we did not write. Offline, as interop_test.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

TEST(LogInteropTest, GoChecksTheLogRoutes) {
  char tmpl[] = "/tmp/pm-log-interop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const uint16_t port = PickFreePort();
  ASSERT_NE(port, 0);
  auto fixture = Subprocess::Spawn({PM_LOG_FIXTURE, dir, std::to_string(port)});
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->WaitForStdout("serving", 30s)) << fixture->Stderr();

  auto go = Subprocess::Spawn(
      {PM_GO_BINARY, "-C", PM_INTEROP_SOURCE_DIR, "test", "-count=1", "-v", "./tlog/"},
      {{"PM_LOG_URL", "http://127.0.0.1:" + std::to_string(port) + "/dsu/log/"},
       {"PM_INTEROP_DIR", dir}, {"GOTOOLCHAIN", "local"}, {"GOPROXY", "off"},
       {"GOFLAGS", "-mod=readonly"}, {"GOWORK", "off"}});
  ASSERT_TRUE(go);
  const auto status = go->WaitForExit(300s);
  ASSERT_TRUE(status.has_value()) << "go test still running";
  EXPECT_EQ(*status, 0) << go->Stdout() << go->Stderr();
  const std::string out = go->Stdout();
  for (const char* t : {"TestCheckpointsOpenAndParse", "TestJSONProofsVerify", "TestTileProofsVerify",
                        "TestTesseraClientReadsTheLog", "TestTorchwoodClientReadsTheLog",
                        "TestChangedBytesAreRefused", "TestWitnessCosignsTheCheckpoints"}) {
    EXPECT_NE(out.find(std::string("--- PASS: ") + t), std::string::npos) << t << "\n" << out;
  }
  EXPECT_TRUE(fixture->Running()) << fixture->Stderr();
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// pm-verify log as a client runs it: trust on first use, then each run
// proves the served checkpoint consistent with the saved one.
TEST(LogInteropTest, PmVerifyKeepsAndChecksItsState) {
  char tmpl[] = "/tmp/pm-log-verify-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const uint16_t port = PickFreePort();
  ASSERT_NE(port, 0);
  auto fixture = Subprocess::Spawn({PM_LOG_FIXTURE, dir, std::to_string(port)});
  ASSERT_TRUE(fixture);
  ASSERT_TRUE(fixture->WaitForStdout("serving", 30s)) << fixture->Stderr();
  const std::string state = dir + "/state.txt";
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {PM_VERIFY_BINARY, "log", "--key", dir + "/vkey.txt", "--url",
                                     "http://127.0.0.1:" + std::to_string(port), "--state", state};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Subprocess::Spawn(argv);
    EXPECT_TRUE(p);
    auto status = p ? p->WaitForExit(60s) : std::nullopt;
    EXPECT_TRUE(status.has_value());
    return std::tuple{status.value_or(-1), p ? p->Stdout() : "", p ? p->Stderr() : ""};
  };
  auto [first, out1, err1] = run({});
  EXPECT_EQ(first, 0) << err1;
  EXPECT_NE(out1.find("trusted on first use"), std::string::npos) << out1;
  // An older saved checkpoint: the served one must extend it.
  std::system(("cp '" + dir + "/checkpoint-300.txt' '" + state + "'").c_str());
  auto [second, out2, err2] = run({"--id", "x<y&z"});
  EXPECT_EQ(second, 0) << err2;
  EXPECT_NE(out2.find("consistent with the saved checkpoint of size 300"), std::string::npos) << out2;
  EXPECT_NE(out2.find("and holds entry 511"), std::string::npos) << out2;
  // The state now holds the served checkpoint; a saved one that does not
  // open with the key (here: its size changed) is refused, state kept.
  std::system(("sed -i '2s/513/600/' '" + state + "'").c_str());
  auto [third, out3, err3] = run({});
  EXPECT_EQ(third, 1) << out3;
  EXPECT_NE(err3.find("FAILED: the saved state"), std::string::npos) << err3;
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace pm::testing
