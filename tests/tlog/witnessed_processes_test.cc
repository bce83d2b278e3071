// Two processes of the service on one log, each with its witnessing, and
// two witnesses in memory: the lease holder alone submits, every process
// serves the cosigned checkpoint the holder stores, and when the lease
// moves the old holder stops at once (no refresh of its older checkpoint,
// which a witness that cosigned the new holder's would answer as a
// rollback) and the new one starts from the witnesses' answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "fake_witness.h"
#include "log_world.h"
#include "note/open.h"
#include "note/witness_list.h"
#include "tlog/proof.h"
#include "tlog/witnessed_reader.h"
#include "tlog/witnessing.h"

namespace pm::tlog::testing {
namespace {

// Polls until done() holds; false after 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// One process with its witnessing and its checkpoint route's reader.
struct Side {
  std::atomic<Process*> process{nullptr};
  std::atomic<int> posts{0};
  output::CaptureSink alarms;
  std::unique_ptr<Witnessing> witnessing;
  std::unique_ptr<WitnessedReader> reader;
};

class WitnessedProcessesTest : public ::testing::Test {
 protected:
  WitnessedProcessesTest()
      : w1_("witness.test/w1", world_.signer.MakeVerifier().value().String()),
        w2_("witness.test/w2", world_.signer.MakeVerifier().value().String()) {}

  ~WitnessedProcessesTest() override {
    // The witness threads read the logs' tiles: they end first.
    for (auto& s : sides_) s->witnessing.reset();
  }

  Side& Add(const std::string& name, size_t quorum) {
    auto side = std::make_unique<Side>();
    Side* s = side.get();
    WitnessingOptions o;
    o.list = note::ParseWitnessList("witness " + w1_.key().String() + " http://w1.test\nwitness " +
                                    w2_.key().String() + " http://w2.test\nquorum " +
                                    std::to_string(quorum) + "\nmax-age 1h\n")
                 .value();
    o.proofs = [s](uint64_t old_size, uint64_t new_size) {
      TileHashReader hashes(s->process.load()->log->Reader(), new_size);
      return ConsistencyProof(old_size, new_size, hashes);
    };
    o.make_post = [this, s](size_t i) -> Post {
      Post inner = (i == 0 ? w1_ : w2_).AsPost();
      return [s, inner](const std::string& url, const std::string& body) {
        ++s->posts;
        return inner(url, body);
      };
    };
    o.alarms = &s->alarms;
    o.backoff_min = 1ms;
    o.backoff_max = 20ms;
    o.refresh_fraction = 1e-5;  // a refresh every 36 ms
    o.log_key = world_.signer.MakeVerifier().value();
    o.clock = &world_.clock;
    s->witnessing = std::move(Witnessing::Start(std::move(o)).value());
    Process& p = world_.Start(name, s->witnessing.get());
    s->process = &p;
    s->reader = std::make_unique<WitnessedReader>(p.log->Reader(), *s->witnessing, world_.clock);
    sides_.push_back(std::move(side));
    return *s;
  }

  int64_t Now() const { return world_.NowMs() / 1000; }

  // What the process's checkpoint route serves: its size and the number
  // of cosignatures after ours.
  std::pair<uint64_t, size_t> Serves(Side& s) {
    const std::string note = s.reader->LatestCheckpoint().value();
    auto text = note::OpenNote(note, world_.signer.MakeVerifier().value()).value();
    return {ParseCheckpoint(text).value().size, CosignatureCount(note)};
  }

  static void Pass(Side& s) { (void)s.process.load()->log->IntegrateOnce(); }

  World world_;
  FakeWitness w1_, w2_;
  std::vector<std::unique_ptr<Side>> sides_;
};

TEST_F(WitnessedProcessesTest, EveryProcessServesTheCosignedCheckpointAndTheLeaseMovesQuietly) {
  Side& a = Add("A", 2);
  Side& b = Add("B", 2);
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_TRUE(a.process.load()->Create(id));
  ASSERT_EQ(a.process.load()->log->IntegrateOnce().value(), 3u);  // A takes the lease
  ASSERT_TRUE(Eventually([&] { return a.witnessing->ServedSize(Now()) == 3u; }));
  EXPECT_EQ(Serves(a), std::pair(uint64_t{3}, size_t{2}));
  Pass(a);  // stores what it serves
  Pass(b);  // reads it
  EXPECT_EQ(Serves(b), std::pair(uint64_t{3}, size_t{2}));
  EXPECT_EQ(b.posts, 0);

  // The lease moves to B: A's lease has run out by the clock, so A submits
  // nothing more, though no pass of A's has run since.
  for (const char* id : {"b1", "b2"}) ASSERT_TRUE(b.process.load()->Create(id));
  world_.clock.Advance(16s);
  ASSERT_EQ(b.process.load()->log->IntegrateOnce().value(), 2u);
  // B knew no witness's size: their 409s named 3, and they cosigned 5.
  ASSERT_TRUE(Eventually([&] { return b.witnessing->ServedSize(Now()) == 5u; }));
  EXPECT_EQ(w1_.size(), 5u);
  EXPECT_EQ(w2_.size(), 5u);
  // A while of B's refreshes, at A's pace too had A gone on.
  ASSERT_TRUE(Eventually([&] { return b.posts >= 8; }));
  const int a_posts = a.posts;
  const int b_posts = b.posts;
  ASSERT_TRUE(Eventually([&] { return b.posts >= b_posts + 8; }));
  EXPECT_EQ(a.posts, a_posts);
  EXPECT_TRUE(a.witnessing->Alarms().empty());
  EXPECT_EQ(a.alarms.Text(), "");
  EXPECT_EQ(b.alarms.Text(), "");

  Pass(b);
  Pass(a);  // no longer the holder: reads what B stored
  EXPECT_EQ(Serves(a), std::pair(uint64_t{5}, size_t{2}));
  EXPECT_TRUE(a.reader->Alarms().empty());
  EXPECT_EQ(world_.Errors(), "");
}

TEST_F(WitnessedProcessesTest, TheHoldersAlarmIsShownByEveryProcessUntilItClears) {
  Side& a = Add("A", 1);
  Side& b = Add("B", 1);
  // w1 has cosigned more of this log than there is: a rollback to it.
  w1_.Remember(900, EmptyRoot());
  for (const char* id : {"a1", "a2", "a3"}) ASSERT_TRUE(a.process.load()->Create(id));
  ASSERT_EQ(a.process.load()->log->IntegrateOnce().value(), 3u);
  ASSERT_TRUE(Eventually([&] { return a.witnessing->Alarms().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.witnessing->ServedSize(Now()) == 3u; }));  // w2's
  Pass(a);
  Pass(b);
  EXPECT_EQ(b.reader->Alarms(), a.witnessing->Alarms());
  EXPECT_NE(b.reader->Alarms().at(0).find("witness.test/w1 has cosigned size 900"),
            std::string::npos);
  EXPECT_EQ(Serves(b), std::pair(uint64_t{3}, size_t{1}));
  EXPECT_EQ(b.alarms.Text(), "");  // the line is the holder's to write

  // w1 is set right: it cosigns again, and the alarm goes everywhere.
  w1_.Remember(0, EmptyRoot());
  ASSERT_TRUE(Eventually([&] { return a.witnessing->Alarms().empty(); }));
  Pass(a);
  Pass(b);
  EXPECT_TRUE(b.reader->Alarms().empty());
}

}  // namespace
}  // namespace pm::tlog::testing
