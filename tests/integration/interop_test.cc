// Runs the Go interoperability tests of tests/interop/ against a live
// pm-server: writes the service's verifier key, a head and the proofs of
// every record into a temporary folder, then runs `go test` there offline
// (GOPROXY=off, GOTOOLCHAIN=local: the module must be in the module cache,
// as scripts/setup leaves it) with that folder and pm-verify.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/hex.h"
#include "harness.h"
#include "json/writer.h"
#include "note/key_file.h"
#include "verify/proof_check.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

class InteropTest : public ServiceTest {};

TEST_F(InteropTest, GoChecksTheServiceAndPmVerify) {
  char tmpl[] = "/tmp/pm-interop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto vkey = note::CreateKeyFile(dir + "/signing.key", "test.example/pm");
  ASSERT_TRUE(vkey.has_value()) << vkey.error().message;
  StopService();
  auto server = PmServer::Start(MongoUri(), {{"PM_SIGNING_KEY", dir + "/signing.key"}});
  ASSERT_TRUE(server);

  // Ids that need escaping in the leaf text, in creation order.
  const std::vector<std::string> ids = {"a1", "x<y&z", "caf\xc3\xa9", "q\\\"uote", "b5",
                                        "sep\xe2\x80\xa8line", "a7"};
  for (size_t i = 0; i < ids.size(); ++i) {
    char when[48];
    std::snprintf(when, sizeof when, "2021-03-04T05:06:%02uZ", static_cast<unsigned>(i % 60));
    const std::string body = R"({"header":{"id":)" + json::JsonString(ids[i]) +
                             R"(,"creation_date_time":")" + when +
                             R"(","additional_properties":{"sequence_id":)" +
                             std::to_string(i + 10) + "}}}";
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << body;
  }

  // Heads and proofs are over the change log's tree at its latest
  // checkpoint: wait until it holds every record.
  const auto covered = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < covered) {
    const auto head = Http("GET", "/dsu/merkle_head");
    if (head.status == 200 && head.body.find("\n" + std::to_string(ids.size()) + "\n") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }

  json::JsonWriter records;
  records.BeginArray();
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t seq = static_cast<int64_t>(i + 10);
    auto r = Http("GET", "/dsu/merkle_proof/" + codec::HexEncode(verify::LeafHashOf(ids[i], seq)));
    ASSERT_EQ(r.status, 200) << ids[i] << ": " << r.body;
    const std::string file = "answer" + std::to_string(i) + ".json";
    std::ofstream(dir + "/" + file) << r.body;
    records.BeginObject();
    records.Key("id");
    records.String(ids[i]);
    records.Key("seq");
    records.Int(seq);
    records.Key("answer");
    records.String(file);
    records.EndObject();
  }
  records.EndArray();
  std::ofstream(dir + "/records.json") << records.text();
  auto head = Http("GET", "/dsu/merkle_head");
  ASSERT_EQ(head.status, 200);
  std::ofstream(dir + "/head.txt") << head.body;
  std::ofstream(dir + "/vkey.txt") << Http("GET", "/dsu/merkle_key").body << "\n";

  auto go = Subprocess::Spawn(
      {PM_GO_BINARY, "-C", PM_INTEROP_SOURCE_DIR, "test", "-count=1", "-v", "./..."},
      {{"PM_INTEROP_DIR", dir}, {"PM_VERIFY", PM_VERIFY_BINARY}, {"GOTOOLCHAIN", "local"},
       {"GOPROXY", "off"}, {"GOFLAGS", "-mod=readonly"}, {"GOWORK", "off"}});
  ASSERT_TRUE(go);
  const auto status = go->WaitForExit(300s);
  ASSERT_TRUE(status.has_value()) << "go test still running";
  EXPECT_EQ(*status, 0) << go->Stdout() << go->Stderr();
  const std::string out = go->Stdout();
  for (const char* t : {"TestServiceHeadsOpenWithGoNote", "TestProofsFoldToTheSignedRoot",
                        "TestPmVerifyAcceptsAGoSignedHead", "TestOneChangedByteIsRefusedByBoth"}) {
    EXPECT_NE(out.find(std::string("--- PASS: ") + t), std::string::npos) << t << "\n" << out;
  }
  if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace pm::testing
