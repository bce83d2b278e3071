// FerretDb and MongoDirect.
#include <gtest/gtest-spi.h>

#include "harness_test_util.h"

namespace pm::testing {
namespace {

// EXPECT_NONFATAL_FAILURE may only use globals in its statement.
std::unique_ptr<MongoDirect> g_db;
bool g_ok = true;

TEST(FerretDb, StartsAndStoresWhatMongoDirectWrites) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  EXPECT_EQ(fdb->Uri(), "mongodb://127.0.0.1:" + std::to_string(fdb->Port()) + "/");
  EXPECT_NE(fdb->Port(), kServicePort);

  MongoDirect db(fdb->Uri());
  ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": "b", "n": 2, "owner": "test_id",
      "at": {"$date": "2024-03-05T17:02:11Z"}})"));
  ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": "a", "n": 1, "owner": "other"})"));
  ASSERT_TRUE(db.InsertJson("trees", R"({"_id": 1})"));

  EXPECT_EQ(db.Count("dataPoints"), 2);
  EXPECT_EQ(db.Count("dataPoints", R"({"owner": "test_id"})"), 1);
  EXPECT_EQ(db.Count("trees"), 1);
  // Counting a collection that was never written gives 0 and no failure.
  EXPECT_EQ(db.Count("missing"), 0);

  auto owned = db.Find("dataPoints", R"({"owner": "test_id"})");
  ASSERT_EQ(owned.size(), 1u);
  // Canonical extended JSON spells out the number types. 2024-03-05T17:02:11Z is 1709658131 s
  // after the epoch, so the date shows as 1709658131000 ms.
  EXPECT_EQ(ToJson(owned[0].get()),
            R"({ "_id" : "b", "n" : { "$numberInt" : "2" }, "owner" : "test_id", )"
            R"("at" : { "$date" : { "$numberLong" : "1709658131000" } } })");

  // "b" went in first, so the order a, b shows that the sort was applied. The projection drops
  // owner and at, while _id stays unless it is excluded.
  auto sorted = db.Find("dataPoints", "{}", R"({"sort": {"_id": 1}, "projection": {"n": 1}})");
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(MongoDirect::ToJson(sorted[0].get()),
            R"({ "_id" : "a", "n" : { "$numberInt" : "1" } })");
  EXPECT_EQ(MongoDirect::ToJson(sorted[1].get()),
            R"({ "_id" : "b", "n" : { "$numberInt" : "2" } })");

  ASSERT_TRUE(db.DropDatabase());
  EXPECT_EQ(db.Count("dataPoints"), 0);
  EXPECT_TRUE(db.Find("trees").empty());
}

TEST(FerretDb, ServerErrorsAreFailures) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  g_db = std::make_unique<MongoDirect>(fdb->Uri());
  ASSERT_TRUE(g_db->InsertJson("dataPoints", R"({"_id": "same"})"));
  // 11000 is MongoDB's code for a duplicate key. The macro wants exactly one non-fatal failure
  // containing this text, and g_ok carries the result out.
  EXPECT_NONFATAL_FAILURE(g_ok = g_db->InsertJson("dataPoints", R"({"_id": "same"})"),
                          "code 11000");
  EXPECT_FALSE(g_ok);
  EXPECT_NONFATAL_FAILURE(g_ok = g_db->InsertJson("dataPoints", "{not json"),
                          "not valid extended JSON");
  EXPECT_FALSE(g_ok);
  // Neither refused insert left a document behind.
  EXPECT_EQ(g_db->Count("dataPoints"), 1);
  // As a global the client would outlive fdb and reach into the next test, so it is dropped while
  // the server still runs.
  g_db.reset();
}

TEST(FerretDb, StopAndStartAgainKeepPortAndData) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  const uint16_t port = fdb->Port();
  {
    // This client ends with the block, before the server stops; the check after the restart uses a
    // new one.
    MongoDirect db(fdb->Uri());
    ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": "kept"})"));
  }
  const pid_t first = fdb->Pid();
  fdb->Stop();
  EXPECT_FALSE(fdb->Running());
  EXPECT_EQ(fdb->Pid(), -1);
  EXPECT_TRUE(WaitProcessGone(first, 5s));
  EXPECT_FALSE(CanConnect(port));

  ASSERT_TRUE(fdb->StartAgain());
  EXPECT_TRUE(fdb->Running());
  EXPECT_EQ(fdb->Port(), port);
  MongoDirect db(fdb->Uri());
  auto docs = db.Find("dataPoints");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(ToJson(docs[0].get()), R"({ "_id" : "kept" })");
}

TEST(FerretDb, DestructionStopsItAndRemovesItsData) {
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  const pid_t pid = fdb->Pid();
  const std::string dir = fdb->DataDir();
  const uint16_t port = fdb->Port();
  {
    MongoDirect db(fdb->Uri());
    ASSERT_TRUE(db.InsertJson("dataPoints", R"({"_id": 1})"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // Shows that there was something to remove; otherwise the later check for a missing directory
  // would prove little.
  EXPECT_FALSE(std::filesystem::is_empty(dir));
  fdb.reset();
  EXPECT_TRUE(WaitProcessGone(pid, 5s));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(CanConnect(port));
}

TEST(FerretDb, AHugeFirstBatchEndsItAtOnceUnderTheAddressSpaceCap) {
  const char* cap = std::getenv("PM_FERRETDB_AS_LIMIT_MIB");
  if (cap != nullptr && std::string_view(cap) == "0") GTEST_SKIP() << "no cap asked for";
  auto fdb = FerretDb::Start();
  ASSERT_NE(fdb, nullptr);
  g_db = std::make_unique<MongoDirect>(fdb->Uri());
  // One small document is enough: the memory is asked for by batchSize, 2147483648 * 8 =
  // 17179869184 bytes, and not by stored data.
  ASSERT_TRUE(g_db->InsertJson("dataPoints", R"({"_id": 1})"));
  // FerretDB makes the first batch of batchSize entries (8 bytes each) up
  // front: 16 GiB here.
  EXPECT_NONFATAL_FAILURE(
      g_db->Find("dataPoints", "{}",
                 R"({"limit": 1, "singleBatch": true, "batchSize": {"$numberLong": "2147483648"}})"),
      "find in pm.dataPoints failed");
  g_db.reset();
  // The failed find can return before the end of the process has been noticed, so that end is
  // awaited for up to 10 s.
  const auto deadline = Clock::now() + 10s;
  while (fdb->Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fdb->Running());
  EXPECT_NE(fdb->Stderr().find("out of memory"), std::string::npos) << fdb->Stderr();
}

TEST(FerretDb, DiesWithTheTestProcess) {
  // A copy of this binary starts FerretDB and is then killed outright, so no
  // destructor runs: the kernel must end FerretDB.
  auto helper = Subprocess::Spawn({SelfExe()}, {{"PM_HARNESS_HELPER", "orphan"}});
  ASSERT_NE(helper, nullptr);
  // WaitForExit gives a death by signal as the negative signal number. An exit status of 3 would
  // mean that the helper could not start FerretDB.
  ASSERT_EQ(helper->WaitForExit(60s), -SIGKILL) << helper->Stderr();
  int pid = 0;
  char dir[4096] = {};
  ASSERT_EQ(std::sscanf(helper->Stdout().c_str(), "ferretdb-pid=%d dir=%4095s", &pid, dir), 2)
      << helper->Stdout();
  const bool gone = WaitProcessGone(pid, 5s);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(pid, SIGKILL);  // leave nothing behind, even on failure
  std::error_code ec;
  // The killed helper ran no destructor, so its data directory is removed here.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace pm::testing
