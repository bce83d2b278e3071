// Runs the Go checks of the change log (tests/interop/tlog/) against a log
// the service's own log library wrote, served by the service's log routes
// (pm-log-fixture): the Go code parses and opens its checkpoints, verifies
// its JSON proofs and proofs it builds from the tiles itself, and reads the
// log through two tile clients we did not write; the witness checks run
// litewitness against the log and against the witnessing code
// (pm-witness-fixture). Offline, as interop_test.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"
#include "json/writer.h"
#include "note/key_file.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// Every byte but letters and digits as %XX.
std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Runs tests/interop/tlog/ against the log routes on port, with dir holding
// what the Go code reads besides them (the key, saved checkpoints), and
// expects every one of its tests to pass.
void RunGoChecks(uint16_t port, const std::string& dir) {
  auto go = Subprocess::Spawn(
      {PM_GO_BINARY, "-C", PM_INTEROP_SOURCE_DIR, "test", "-count=1", "-v", "./tlog/"},
      {{"PM_LOG_URL", "http://127.0.0.1:" + std::to_string(port) + "/dsu/log/"},
       {"PM_INTEROP_DIR", dir}, {"PM_WITNESS_FIXTURE", PM_WITNESS_FIXTURE},
       {"GOTOOLCHAIN", "local"}, {"GOPROXY", "off"},
       {"GOFLAGS", "-mod=readonly"}, {"GOWORK", "off"}});
  ASSERT_TRUE(go);
  const auto status = go->WaitForExit(300s);
  ASSERT_TRUE(status.has_value()) << "go test still running";
  EXPECT_EQ(*status, 0) << go->Stdout() << go->Stderr();
  const std::string out = go->Stdout();
  for (const char* t : {"TestCheckpointsOpenAndParse", "TestJSONProofsVerify", "TestTileProofsVerify",
                        "TestTesseraClientReadsTheLog", "TestTorchwoodClientReadsTheLog",
                        "TestChangedBytesAreRefused", "TestWitnessCosignsTheCheckpoints",
                        "TestCosignatureVectors", "TestWitnessingWithLitewitness"}) {
    EXPECT_NE(out.find(std::string("--- PASS: ") + t), std::string::npos) << t << "\n" << out;
  }
}

// The fixture log served by pm-log-fixture on a free port, with its key and
// saved checkpoints in a new folder made from dir_template.
struct ServedFixture {
  std::string dir;
  uint16_t port = 0;
  std::unique_ptr<Subprocess> process;

  void Start(std::string dir_template) {
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir = dir_template;
    port = PickFreePort();
    ASSERT_NE(port, 0);
    process = Subprocess::Spawn({PM_LOG_FIXTURE, dir, std::to_string(port)});
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->WaitForStdout("serving", 30s)) << process->Stderr();
  }
};

TEST(LogInteropTest, GoChecksTheLogRoutes) {
  ServedFixture served;
  ASSERT_NO_FATAL_FAILURE(served.Start("/tmp/pm-log-interop-XXXXXX"));
  const std::string& dir = served.dir;
  const uint16_t port = served.port;

  RunGoChecks(port, dir);
  EXPECT_TRUE(served.process->Running()) << served.process->Stderr();
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// pm-verify log as a client runs it: trust on first use, then each run
// proves the served checkpoint consistent with the saved one.
TEST(LogInteropTest, PmVerifyKeepsAndChecksItsState) {
  ServedFixture served;
  ASSERT_NO_FATAL_FAILURE(served.Start("/tmp/pm-log-verify-XXXXXX"));
  const std::string& dir = served.dir;
  const uint16_t port = served.port;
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
  // Its record of entry 6 (digest 32 bytes of 06) went with the drop at 9:
  // verified, but not current, status 3.
  std::string digest6;
  for (int i = 0; i < 32; ++i) digest6 += "06";
  auto [superseded, out_s, err_s] = run({"--id", "x<y&z", "--digest", digest6});
  EXPECT_EQ(superseded, 3) << out_s << err_s;
  EXPECT_NE(out_s.find("but that record is not current: it was deleted by the drop at entry 9: "),
            std::string::npos)
      << out_s;
  // The state now holds the served checkpoint; a saved one that does not
  // open with the key (here: its size changed) is refused, state kept.
  std::system(("sed -i '2s/513/600/' '" + state + "'").c_str());
  auto [third, out3, err3] = run({});
  EXPECT_EQ(third, 1) << out3;
  EXPECT_NE(err3.find("FAILED: the saved state"), std::string::npos) << err3;
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// The same Go checks against a live pm-server and its log store: creates,
// replaces and deletes of ids that need escaping, checkpoints saved at three
// sizes on the way, each awaited until it covers every acknowledged change.
class LiveLogInteropTest : public ServiceTest {};

TEST_F(LiveLogInteropTest, GoChecksTheServicesLog) {
  char tmpl[] = "/tmp/pm-live-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto vkey = note::CreateKeyFile(dir + "/signing.key", "test.example/pm");
  ASSERT_TRUE(vkey.has_value()) << vkey.error().message;
  std::ofstream(dir + "/vkey.txt") << *vkey << "\n";
  StopService();
  auto server = PmServer::Start(MongoUri(), {{"PM_SIGNING_KEY", dir + "/signing.key"}});
  ASSERT_TRUE(server);

  const std::vector<std::string> ids = {"a1", "x<y&z", "caf\xc3\xa9", "q\\\"uote", "sep\xe2\x80\xa8line"};
  uint64_t changes = 0;
  // Change i acts on record i/3: created, replaced, then deleted or
  // replaced once more.
  auto change = [&](uint64_t i) {
    const std::string id = ids[i / 3 % ids.size()] + std::to_string(i / 3);
    const std::string body = R"({"header":{"id":)" + json::JsonString(id) +
                             R"(,"creation_date_time":"2021-03-04T05:06:07Z","additional_properties":{"sequence_id":)" +
                             std::to_string(i) + "}}}";
    const std::string target = "/dsu/dataPoints/" + PercentEncode(id);
    if (i % 3 == 0) {
      EXPECT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << body;
    } else if (i % 3 == 1 || i / 3 % 2 == 1) {
      EXPECT_EQ(Http("PUT", target, {}, body).status, 201) << target;
    } else {
      EXPECT_EQ(Http("DELETE", target).status, 200) << target;
    }
    ++changes;
  };
  // Waits until the checkpoint covers every change so far, and saves it.
  auto save_checkpoint = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string note;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = Http("GET", "/dsu/log/checkpoint");
      if (r.status == 200 && r.body.find("\n" + std::to_string(changes) + "\n") != std::string::npos) {
        note = r.body;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(note.empty()) << "no checkpoint of size " << changes;
    std::ofstream(dir + "/checkpoint-" + std::to_string(changes) + ".txt") << note;
  };
  uint64_t i = 0;
  for (uint64_t size : {1, 70, 300}) {
    while (changes < size) change(i++);
    save_checkpoint();
  }

  RunGoChecks(kServicePort, dir);
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

// pm-server with two litewitness processes in its PM_WITNESSES, run by the
// Go test over this test's database (tests/interop/tlog/service_witness_test.go).
TEST_F(LiveLogInteropTest, WitnessesCosignTheServicesCheckpoints) {
  StopService();
  auto go = Subprocess::Spawn(
      {PM_GO_BINARY, "-C", PM_INTEROP_SOURCE_DIR, "test", "-count=1", "-v", "-run",
       "^TestServiceWitnessing$", "./tlog/"},
      {{"PM_SERVICE_BINARY", PM_SERVER_PATH}, {"PM_MONGODB_URI", MongoUri()},
       {"PM_HTTP_PORT", std::to_string(kServicePort)}, {"PM_VERIFY_BINARY", PM_VERIFY_BINARY},
       {"GOTOOLCHAIN", "local"}, {"GOPROXY", "off"}, {"GOFLAGS", "-mod=readonly"}, {"GOWORK", "off"}});
  ASSERT_TRUE(go);
  const auto status = go->WaitForExit(600s);
  ASSERT_TRUE(status.has_value()) << "go test still running";
  EXPECT_EQ(*status, 0) << go->Stdout() << go->Stderr();
  EXPECT_NE(go->Stdout().find("--- PASS: TestServiceWitnessing"), std::string::npos) << go->Stdout();
}

// Two pm-server processes on one log with two litewitness processes: the
// lease moves without an alarm, and both serve the cosigned checkpoint
// (tests/interop/tlog/service_witness_processes_test.go).
TEST_F(LiveLogInteropTest, BothProcessesOfALogServeTheCosignedCheckpoint) {
  StopService();
  auto go = Subprocess::Spawn(
      {PM_GO_BINARY, "-C", PM_INTEROP_SOURCE_DIR, "test", "-count=1", "-v", "-run",
       "^TestServiceWitnessingTwoProcesses$", "./tlog/"},
      {{"PM_SERVICE_BINARY", PM_SERVER_PATH}, {"PM_MONGODB_URI", MongoUri()},
       {"PM_HTTP_PORT", std::to_string(kServicePort)},
       {"GOTOOLCHAIN", "local"}, {"GOPROXY", "off"}, {"GOFLAGS", "-mod=readonly"}, {"GOWORK", "off"}});
  ASSERT_TRUE(go);
  const auto status = go->WaitForExit(600s);
  ASSERT_TRUE(status.has_value()) << "go test still running";
  EXPECT_EQ(*status, 0) << go->Stdout() << go->Stderr();
  EXPECT_NE(go->Stdout().find("--- PASS: TestServiceWitnessingTwoProcesses"), std::string::npos)
      << go->Stdout();
}

}  // namespace
}  // namespace pm::testing
