// A data point read that fails during a rebuild, and the answers while the
// database is gone.
#include <string>

#include "tree_fixture.h"

namespace pm::testing {
namespace {

TEST_F(TreeTest, FailedDataPointReadDuringRebuild) {
  PostPoints(2);
  ASSERT_EQ(Get("/dsu/merkle").r.status, 200);
  // A server of its own that gives up on an unreachable database quickly.
  StopService();
  auto pm = PmServer::Start(MongoUri() + "?serverSelectionTimeoutMS=1500");
  ASSERT_NE(pm, nullptr);
  ferretdb().Stop();

  const size_t from = pm->StdoutMark();
  HttpResponse r = Http("GET", "/dsu/merkle");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(pm->WaitForStdout(" /dsu/merkle\n", 10s, from));
  EXPECT_NE(pm->Stdout().substr(from).find("krasj bangCreating new tree.\n"), std::string::npos)
      << pm->Stdout().substr(from);

  EXPECT_EQ(Http("GET", "/dsu/merkle/" + kRoot2).status, 400);
  EXPECT_EQ(Http("GET", "/dsu/merkle_view").status, 500);
  EXPECT_EQ(Http("GET", "/dsu/merkle_clear").status, 500);
}

}  // namespace
}  // namespace pm::testing
