// Witnessing with witnesses in memory (FakeWitness): the quorum served, a
// witness down that catches up when back, the alarm of a rollback, the
// idle refresh, and the checkpoint another process shares (Adopt). Waits
// are for conditions, never for a time.
#include "tlog/witnessing.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "fake_witness.h"
#include "note/open.h"
#include "tlog/hash.h"
#include "tlog/memory_log.h"
#include "tlog/reader.h"
#include "tlog/witnessed_reader.h"
#include "note/witness_quorum.h"

namespace pm::tlog {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = FakeWitness::kTime + 10;

// Polls until done() holds; false after 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class WitnessingTest : public ::testing::Test {
 protected:
  WitnessingTest()
      : signer_(note::Signer::Parse(note::GeneratePrivateKey("log.test/pm/abc").value()).value()),
        vkey_(signer_.MakeVerifier().value().String()),
        w1_("witness.test/w1", vkey_),
        w2_("witness.test/w2", vkey_) {}

  // Starts witnessing by w1 and w2 with quorum.
  std::unique_ptr<Witnessing> Start(size_t quorum, std::string max_age = "1h") {
    const std::string text = "witness " + w1_.key().String() + " http://w1.test\nwitness " +
                             w2_.key().String() + " http://w2.test\nquorum " +
                             std::to_string(quorum) + "\nmax-age " + max_age + "\n";
    list_ = note::ParseWitnessList(text).value();  // the verifier's copy
    WitnessingOptions o;
    o.list = note::ParseWitnessList(text).value();
    o.proofs = [this](uint64_t old_size, uint64_t new_size) {
      MutexLock lock(log_mu_);
      tlog::TileHashReader hashes(log_, new_size);
      return tlog::ConsistencyProof(old_size, new_size, hashes);
    };
    o.make_post = [this](size_t i) { return (i == 0 ? w1_ : w2_).AsPost(); };
    o.alarms = &sink_;
    o.log_key = signer_.MakeVerifier().value();
    o.backoff_min = 1ms;
    o.backoff_max = 20ms;
    auto w = Witnessing::Start(std::move(o));
    EXPECT_TRUE(w);
    return std::move(*w);
  }

  // Grows the log to size, publishes and offers the checkpoint.
  void Grow(Witnessing& w, uint64_t size) {
    std::string note;
    {
      MutexLock lock(log_mu_);
      std::vector<std::string> entries;
      for (uint64_t i = log_.size(); i < size; ++i) entries.push_back("entry " + std::to_string(i));
      ASSERT_TRUE(log_.Append(entries));
      ASSERT_TRUE(log_.Publish(signer_));
      note = log_.LatestCheckpoint().value();
    }
    auto text = note::OpenNote(note, signer_.MakeVerifier().value()).value();
    w.Offer(tlog::ParseCheckpoint(text).value(), note);
  }

  note::Signer signer_;
  std::string vkey_;
  FakeWitness w1_, w2_;
  note::WitnessList list_;
  Mutex log_mu_;
  tlog::MemoryLog log_ GUARDED_BY(log_mu_);
  output::CaptureSink sink_;
};

TEST_F(WitnessingTest, ServesTheNewestCheckpointWithTheQuorum) {
  auto w = Start(2);
  EXPECT_EQ(w->Served(kNow), std::nullopt);
  Grow(*w, 10);
  Grow(*w, 300);
  ASSERT_TRUE(Eventually([&] { return w->ServedSize(kNow) == 300u; }));
  const std::string served = *w->Served(kNow);
  // The log's signature still opens it; both cosignatures count.
  EXPECT_TRUE(note::OpenNote(served, signer_.MakeVerifier().value()));
  auto q = note::CheckQuorum(served, list_, kNow);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->counted.size(), 2u);
  // Cosignatures older than max-age do not make a quorum.
  EXPECT_EQ(w->Served(kNow + 3601 + 10), std::nullopt);
  EXPECT_EQ(sink_.Text(), "");
}

TEST_F(WitnessingTest, AWitnessDownHoldsNothingUpAndCatchesUpWhenBack) {
  w2_.SetDown(true);
  auto w = Start(1);
  Grow(*w, 5);
  ASSERT_TRUE(Eventually([&] { return w->ServedSize(kNow) == 5u; }));
  Grow(*w, 40);
  ASSERT_TRUE(Eventually([&] { return w->ServedSize(kNow) == 40u; }));
  ASSERT_TRUE(Eventually([&] { return w->Status()[1].failures >= 3; }));  // retried, backing off
  EXPECT_EQ(w1_.size(), 40u);
  EXPECT_EQ(w2_.size(), 0u);
  // One line for the first failure of a run, not one per try.
  const std::string text = sink_.Text();
  EXPECT_NE(text.find("witness witness.test/w2: no answer to size"), std::string::npos) << text;
  EXPECT_EQ(text.find("no answer", text.find("no answer") + 1), std::string::npos) << text;
  w2_.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return w2_.size() == 40u; }));
  ASSERT_TRUE(Eventually([&] { return note::CheckQuorum(*w->Served(kNow), list_, kNow)->counted.size() == 2; }));
  EXPECT_EQ(w->Status()[1].failures, 0);
  EXPECT_EQ(w->Status()[1].size, 40u);
}

TEST_F(WitnessingTest, ARollbackRaisesOneAlarmAndIsNotServed) {
  {
    tlog::MemoryLog longer;
    std::vector<std::string> entries;
    for (int i = 0; i < 900; ++i) entries.push_back("entry " + std::to_string(i));
    ASSERT_TRUE(longer.Append(entries));
    w1_.Remember(longer.size(), longer.root());
  }
  w2_.Force(403);
  auto w = Start(1);
  Grow(*w, 400);
  ASSERT_TRUE(Eventually([&] { return w->Alarms().size() == 2 && w1_.posts() >= 4; }));
  EXPECT_EQ(w->Served(kNow), std::nullopt);
  EXPECT_EQ(w->Status()[0].size, 900u);
  const std::string text = sink_.Text();
  const std::string rollback =
      "pm-server: witness alarm: witness witness.test/w1 has cosigned size 900 of this log, "
      "larger than its 400 entries: the log was rolled back or forked\n";
  // Written once, however often it is tried again.
  EXPECT_NE(text.find(rollback), std::string::npos) << text;
  EXPECT_EQ(text.find(rollback, text.find(rollback) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("witness.test/w2 does not accept the log's key"), std::string::npos) << text;
}

TEST_F(WitnessingTest, ASmallerCheckpointOfferedLaterIsSubmittedAndRefused) {
  auto w = Start(1);
  Grow(*w, 300);
  // Both witnesses hold 300 before the log goes back: one still at 0 would
  // cosign the smaller log as a log new to it.
  ASSERT_TRUE(Eventually([&] {
    return w->ServedSize(kNow) == 300u && w1_.size() == 300u && w2_.size() == 300u;
  }));
  // The same key signs a log of 100 entries: the log went back.
  tlog::MemoryLog older;
  ASSERT_TRUE(older.Append(std::vector<std::string>(100, "other")));
  ASSERT_TRUE(older.Publish(signer_));
  const std::string note = older.LatestCheckpoint().value();
  w->Offer(tlog::ParseCheckpoint(note::OpenNote(note, signer_.MakeVerifier().value()).value()).value(),
           note);
  ASSERT_TRUE(Eventually([&] { return w->Alarms().size() == 2; }));
  EXPECT_EQ(w->Served(kNow), std::nullopt);
  EXPECT_NE(sink_.Text().find("has cosigned size 300 of this log, larger than its 100 entries"),
            std::string::npos)
      << sink_.Text();
}

TEST_F(WitnessingTest, IdleCosignaturesAreRefreshed) {
  auto w = Start(2, "1s");  // refreshed every quarter of a second
  Grow(*w, 7);
  ASSERT_TRUE(Eventually([&] { return w1_.posts() >= 4 && w2_.posts() >= 4; }));
  EXPECT_EQ(w1_.size(), 7u);
  EXPECT_EQ(w->Status()[0].failures, 0);
}

// A checkpoint of size signed by signer, with w1's and w2's cosignature
// lines at the times given (none: no line).
std::string CosignedNote(const note::Signer& signer, uint64_t size, const FakeWitness& w1,
                         std::optional<uint64_t> t1, const FakeWitness& w2,
                         std::optional<uint64_t> t2) {
  tlog::Checkpoint cp;
  cp.origin = signer.name();
  cp.size = size;
  cp.root = tlog::LeafHash("root of " + std::to_string(size));
  const std::string text = tlog::FormatCheckpoint(cp);
  std::string note = note::SignNote(text, signer).value();
  if (t1) note += w1.CosignLine(text, *t1);
  if (t2) note += w2.CosignLine(text, *t2);
  return note;
}

TEST_F(WitnessingTest, ACheckpointSharedIsServedOnlyWhenItChecks) {
  const note::Signer other =
      note::Signer::Parse(note::GeneratePrivateKey("log.test/pm/abc").value()).value();
  const std::string good = CosignedNote(signer_, 300, w1_, kNow - 5, w2_, kNow - 5);
  std::string forged = good;
  forged[forged.rfind(' ') + 3] ^= 1;  // inside the last cosignature's base64
  struct Row {
    const char* what;
    std::string note;
  };
  const Row rows[] = {
      {"signed by another key of the same name",
       CosignedNote(other, 300, w1_, kNow - 5, w2_, kNow - 5)},
      {"a cosignature that does not verify", forged},
      {"one cosignature short of the quorum",
       CosignedNote(signer_, 300, w1_, kNow - 5, w2_, std::nullopt)},
      {"a cosignature older than max-age",
       CosignedNote(signer_, 300, w1_, kNow - 5, w2_, kNow - 3601)},
      {"not a note", "log.test/pm/abc\n300\n"},
  };
  for (const Row& row : rows) {
    auto w = Start(2);
    EXPECT_FALSE(w->Adopt(row.note, kNow)) << row.what;
    EXPECT_EQ(w->Served(kNow), std::nullopt) << row.what;
  }
  auto w = Start(2);
  ASSERT_TRUE(w->Adopt(good, kNow));
  EXPECT_EQ(w->Served(kNow), good);
  // Never a smaller one after it, and stale once max-age has passed.
  EXPECT_FALSE(w->Adopt(CosignedNote(signer_, 200, w1_, kNow, w2_, kNow), kNow));
  EXPECT_EQ(w->ServedSize(kNow), 300u);
  EXPECT_EQ(w->Served(kNow - 5 + 3601), std::nullopt);
}

TEST_F(WitnessingTest, NothingSmallerIsServedAfterALargerCheckpoint) {
  w2_.SetDown(true);
  auto w = Start(1);
  Grow(*w, 10);  // cosigned by w1 at its kTime
  ASSERT_TRUE(Eventually([&] { return w->ServedSize(kNow) == 10u; }));
  // Shared by the holder: 300, cosigned by w2 long before.
  ASSERT_TRUE(w->Adopt(CosignedNote(signer_, 300, w1_, std::nullopt, w2_, kNow - 3000), kNow));
  EXPECT_EQ(w->ServedSize(kNow), 300u);
  // Once 300's cosignature is too old, the 10 of ours still holds its
  // quorum, but a reader that saw 300 must not see 10.
  EXPECT_EQ(w->ServedSize(kNow - 3000 + 3601), std::nullopt);
}

// The clock of the witnesses' cosignatures, a little later.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }
  void SleepFor(std::chrono::milliseconds) const override {}
};

TEST_F(WitnessingTest, TheReaderServesTheCosignedCheckpointElseOurOwn) {
  const FixedClock clock;
  w2_.SetDown(true);
  auto w = Start(2);
  WitnessedReader reader(log_, *w, clock);
  const auto sizes_of = [&] {
    const std::string note = reader.LatestCheckpoint().value();
    auto text = note::OpenNote(note, signer_.MakeVerifier().value()).value();
    return std::pair{tlog::ParseCheckpoint(text).value().size, CosignatureCount(note)};
  };
  // No quorum yet: our own, alone.
  Grow(*w, 10);
  ASSERT_TRUE(Eventually([&] { return w1_.size() == 10u; }));
  EXPECT_EQ(sizes_of(), std::pair(uint64_t{10}, size_t{0}));
  w2_.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return w->ServedSize(kNow) == 10u; }));
  EXPECT_EQ(sizes_of(), std::pair(uint64_t{10}, size_t{2}));
  // A newer one not yet cosigned: the cosigned one stays served.
  w1_.SetDown(true);
  Grow(*w, 300);
  EXPECT_EQ(sizes_of(), std::pair(uint64_t{10}, size_t{2}));
  w1_.SetDown(false);
  ASSERT_TRUE(Eventually([&] { return w->ServedSize(kNow) == 300u; }));
  EXPECT_EQ(sizes_of(), std::pair(uint64_t{300}, size_t{2}));
  // The log's own refusal comes first.
  {
    MutexLock lock(log_mu_);
    log_.SetUnavailable("rolled back");
  }
  EXPECT_EQ(reader.LatestCheckpoint().error().code, ErrorCode::kUnavailable);
  EXPECT_TRUE(reader.Alarms().empty());
}

}  // namespace
}  // namespace pm::tlog
