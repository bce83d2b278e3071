// Runs the Go checks of the change log (tests/interop/tlog/) against a log
// the service's own log library wrote, served by the service's log routes
// (pm-log-fixture): the Go code parses and opens its checkpoints, verifies
// its JSON proofs and proofs it builds from the tiles itself, and reads the
// log through two tile clients we did not write. Offline, as interop_test.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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
                        "TestChangedBytesAreRefused"}) {
    EXPECT_NE(out.find(std::string("--- PASS: ") + t), std::string::npos) << t << "\n" << out;
  }
  EXPECT_TRUE(fixture->Running()) << fixture->Stderr();
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace pm::testing
