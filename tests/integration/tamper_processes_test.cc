// What "seen" means across processes: the checkpoint set back while the
// process that signed the later one is gone, with the state file its
// successor reads; a process that only served the later one; and a new
// holder that has neither, which still does not sign over a changed tile.
#include <string>

#include "tamper_fixture.h"

namespace pm::testing {
namespace {


// What "seen" is across processes: a process started after the checkpoint
// was set back knows the later one from its state folder's file.
TEST_F(TamperTest, ACheckpointSetBackIsRefusedByTheNextProcessOfTheStateFolder) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(History{}));
  s.reset();  // killed
  const std::string oldest = Db().OldestCheckpoint();
  Db().SetStateCheckpoint(oldest);
  s = StartLogged();
  ASSERT_TRUE(s);
  ExpectRefused(*s, "/dsu/log/checkpoint",
                "holds the checkpoint of size " + SizeOf(oldest) +
                    ", older than the one of size 5 this process served or signed");
}

// A process that does not hold the lease and has its own state folder knows
// the later checkpoint because it served it: the state set back whole (size
// and checkpoint) is refused there too, by its heads as by its log routes.
TEST_F(TamperTest, AStateSetBackIsRefusedByAProcessThatServedTheLaterOne) {
  auto holder = StartLogged();
  ASSERT_TRUE(holder);
  constexpr uint16_t kPort = 22140;
  constexpr uint16_t kOtherMetrics = 22142;
  auto other = Subprocess::Spawn(
      {PM_SERVER_PATH},
      LogEnv({{"PM_MONGODB_URI", MongoUri()},
              {"PM_HTTP_PORT", std::to_string(kPort)},
              {"PM_METRICS_ADDR", "127.0.0.1:" + std::to_string(kOtherMetrics)},
              {"PM_STATE_DIR", TempDir()}}));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->WaitForStderr("Server running at :" + std::to_string(kPort), 20s));
  ASSERT_NO_FATAL_FAILURE(WriteHistory(History{}));
  ASSERT_EQ(Http("GET", "/dsu/log/checkpoint", {}, {}, kPort).status, 200);
  const auto leases = FindAll(MongoUri(), log_db_, "lease");
  ASSERT_EQ(leases.size(), 1u);
  ASSERT_NE(TextField(leases[0].get(), "holder").find("-" + std::to_string(holder->Pid())),
            std::string::npos)
      << "the first process should hold the lease";
  const std::string oldest = Db().OldestCheckpoint();
  Db().SetStateCheckpoint(oldest, std::stoll(SizeOf(oldest)));
  // Heads are over the tree of the log as its routes serve it: the head
  // finds the set-back checkpoint first, and refuses as the log routes do.
  ExpectRefused(*other, "/dsu/merkle_head",
                "holds the checkpoint of size " + SizeOf(oldest) +
                    ", older than the one of size 5 this process served or signed",
                kPort, kOtherMetrics);
}

// A holder with neither a state file nor a checkpoint of its own reads the
// tree's edge from the stored tiles: one changed hash there is found
// against the stored checkpoint, and nothing is signed over it.
TEST_F(TamperTest, ANewHolderDoesNotSignOverAChangedTile) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(History{}));
  s.reset();  // killed
  const std::string path = tlog::TilePath(0, 0, 5);
  Db().SetTile(path, ChangedHash(Db().Tile(path), 2));
  const std::string signed_before = State().checkpoint;
  state_dir_ = TempDir();  // no state file
  s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("d", 1)).status, 201);
  const std::string why =
      "holds tiles whose tree of size 5 does not have the root of its checkpoint";
  // Once the dead holder's lease has lapsed (15 s): it had another folder.
  ASSERT_TRUE(s->WaitForStderr(why, 40s)) << s->Stderr();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(State().checkpoint, signed_before);
  EXPECT_EQ(State().size, 5);
  ExpectRefused(*s, "/dsu/log/checkpoint", why);
}

}  // namespace
}  // namespace pm::testing
