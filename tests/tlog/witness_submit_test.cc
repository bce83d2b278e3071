// add-checkpoint against a witness that follows the protocol (FakeWitness):
// the size it names in a 409 is what the next proof starts from, and only
// the answers that mean our history or key is refused raise an alarm.
#include "tlog/witness_submit.h"

#include <gtest/gtest.h>

#include "fake_witness.h"
#include "note/open.h"
#include "tlog/memory_log.h"
#include "tlog/reader.h"

namespace pm::tlog {
namespace {

// Submits checkpoints of in-memory logs to a fake witness and checks the outcome, the size learnt
// and the message of each submission. Grow extends a log and returns its signed checkpoint, Proofs
// supplies consistency proofs from that same log, and the witness's AsPost stands where an HTTP
// client would be. A test that needs a witness with its own history builds one locally and gives
// it a size and root with Remember. The last test checks the request body and the parsing of a
// conflict answer, without any witness.
class AddCheckpointTest : public ::testing::Test {
 protected:
  AddCheckpointTest()
      : signer_(note::Signer::Parse(note::GeneratePrivateKey("log.test/pm/abc").value()).value()),
        witness_("witness.test/w", signer_.MakeVerifier().value().String()) {}

  // Grows log to size and publishes: its checkpoint and note.
  std::pair<tlog::Checkpoint, std::string> Grow(tlog::MemoryLog& log, uint64_t size,
                                                const std::string& salt = "") {
    std::vector<std::string> entries;
    // Entries depend only on their index and the salt, so logs grown with the same salt share a
    // history: one of 400 is a prefix of one of 900. Another salt changes every entry added, which
    // makes a fork.
    for (uint64_t i = log.size(); i < size; ++i) entries.push_back("entry " + std::to_string(i) + salt);
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_TRUE(log.Append(entries));
    EXPECT_TRUE(log.Publish(signer_));
    std::string note = log.LatestCheckpoint().value();
    auto text = note::OpenNote(note, signer_.MakeVerifier().value()).value();
    return {tlog::ParseCheckpoint(text).value(), note};
  }

  ProofSource Proofs(tlog::MemoryLog& log) {
    // The log is captured by reference and must outlive the returned source. The reader is made
    // for each call, at the size the proof leads to.
    return [&log](uint64_t old_size, uint64_t new_size) {
      tlog::TileHashReader hashes(log, new_size);
      return tlog::ConsistencyProof(old_size, new_size, hashes);
    };
  }

  Submission Submit(tlog::MemoryLog& log, const std::pair<tlog::Checkpoint, std::string>& c,
                    uint64_t old) {
    const WitnessEndpoint endpoint{&witness_.key(), "http://witness.test/add-checkpoint"};
    return SubmitCheckpoint(endpoint, c.first, c.second, old, Proofs(log), witness_.AsPost());
  }

  // Declared before witness_, whose initializer takes the log's verifier key from it.
  note::Signer signer_;
  FakeWitness witness_;
  tlog::MemoryLog log_;
};

TEST_F(AddCheckpointTest, CosignsFromWhatItKnowsAndLearnsItsSizeFromA409) {
  const struct {
    std::string name;
    uint64_t witness_has;  // the size the witness cosigned before
    uint64_t we_say;       // the old size we send first
    // Two posts mean the first was answered with a conflict and the second started from the size
    // it named, as in 0, then 300.
    int posts;
  } cases[] = {
      {"a new witness", 0, 0, 1},
      {"we know its size", 300, 300, 1},
      {"it knows more than we think (a restart)", 300, 0, 2},
      {"a lost reply: it cosigned our size already", 700, 300, 2},
      {"our guess is above our size", 300, 5000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlog::MemoryLog log;
    // A witness for each row, since its size and its count of posts would otherwise carry over.
    FakeWitness w("witness.test/w", signer_.MakeVerifier().value().String());
    if (c.witness_has > 0) {
      Grow(log, c.witness_has);
      w.Remember(log.size(), log.root());
    }
    // When the witness already has 700 this appends nothing and publishes the same tree again, so
    // the second post goes from 700 to 700.
    auto latest = Grow(log, 700);
    const WitnessEndpoint endpoint{&w.key(), "http://witness.test/add-checkpoint"};
    const Submission s =
        SubmitCheckpoint(endpoint, latest.first, latest.second, c.we_say, Proofs(log), w.AsPost());
    ASSERT_EQ(s.outcome, Outcome::kCosigned) << s.message;
    EXPECT_EQ(s.witness_size, 700u);
    EXPECT_EQ(w.size(), 700u);
    EXPECT_EQ(w.posts(), c.posts);
    EXPECT_EQ(s.timestamp, FakeWitness::kTime);
    // The line kept is the witness's, over our checkpoint.
    ASSERT_TRUE(s.cosignature);
    // The cosignature covers the note's text alone, without the log's signature line, so the text
    // is split off first.
    EXPECT_TRUE(note::VerifyCosignature(note::ParseNote(latest.second)->text, *s.cosignature, w.key()));
  }
}

TEST_F(AddCheckpointTest, RefusalsOfOurHistoryOrKeyAreAlarmsTheRestFailures) {
  // A witness that cosigned more of the log than there is now: a rollback.
  {
    tlog::MemoryLog big;
    Grow(big, 900);
    witness_.Remember(big.size(), big.root());
    // These 400 entries are a true prefix of the 900, so the size alone has to raise the alarm.
    auto small = Grow(log_, 400);
    const Submission s = Submit(log_, small, 400);
    EXPECT_EQ(s.outcome, Outcome::kAlarm);
    EXPECT_EQ(s.witness_size, 900u);
    EXPECT_NE(s.message.find("witness.test/w has cosigned size 900 of this log, larger than its 400"),
              std::string::npos)
        << s.message;
  }
  // A witness at a size we have, with another root there: a fork. It
  // answers the proof from its own size with 422.
  {
    tlog::MemoryLog other;
    Grow(other, 300, "forked");
    FakeWitness w("witness.test/w", signer_.MakeVerifier().value().String());
    w.Remember(other.size(), other.root());
    tlog::MemoryLog log;
    auto latest = Grow(log, 500);
    const WitnessEndpoint endpoint{&w.key(), "http://witness.test/add-checkpoint"};
    // From 300 the proof can be sent at once; from 0 the size must first be learnt. Both have to
    // end in the same alarm, naming 300 and not the guess.
    for (uint64_t guess : {uint64_t{300}, uint64_t{0}}) {
      const Submission s =
          SubmitCheckpoint(endpoint, latest.first, latest.second, guess, Proofs(log), w.AsPost());
      EXPECT_EQ(s.outcome, Outcome::kAlarm) << guess;
      EXPECT_NE(s.message.find("refuses the consistency proof from 300, the size it cosigned, to 500"),
                std::string::npos)
          << s.message;
    }
  }
  tlog::MemoryLog tiny;
  auto latest = Grow(tiny, 10);
  const struct {
    long status;
    Outcome outcome;
    std::string says;
  } answers[] = {
      {403, Outcome::kAlarm, "does not accept the log's key for log.test/pm/abc"},
      {404, Outcome::kAlarm, "does not know the origin log.test/pm/abc"},
      {400, Outcome::kFailed, "400 to size 10 from 0"},
      {500, Outcome::kFailed, "500 to size 10"},
      {200, Outcome::kFailed, "a 200 to size 10 without a usable cosignature"},
      {409, Outcome::kFailed, "not text/x.tlog.size"},
  };
  for (const auto& a : answers) {
    // The forced status decides the answer, whatever size the witness remembers from the first
    // block.
    witness_.Force(a.status);
    const Submission s = Submit(tiny, latest, 0);
    EXPECT_EQ(s.outcome, a.outcome) << a.status;
    EXPECT_NE(s.message.find(a.says), std::string::npos) << s.message;
  }
  // The forced answer is lifted before the witness goes down, so that the last submission gets no
  // answer at all.
  witness_.Force(std::nullopt);
  witness_.SetDown(true);
  const Submission s = Submit(tiny, latest, 0);
  EXPECT_EQ(s.outcome, Outcome::kFailed);
  EXPECT_NE(s.message.find("no answer to size 10: connection refused"), std::string::npos) << s.message;
}

TEST_F(AddCheckpointTest, ACosignatureThatDoesNotVerifyIsNotKept) {
  auto latest = Grow(log_, 3);
  const auto wrong_key = note::Signer::Parse(note::GeneratePrivateKey("witness.test/w").value()).value();
  const std::string text = note::ParseNote(latest.second)->text;
  note::Signature by_key = note::Cosign(text, 5, wrong_key).value();
  by_key.key_id = witness_.key().key_id();  // our witness's name and ID, another key's signature
  // The answer is a 200 with a well-formed line under the expected name and ID, so only verifying
  // the signature can reject it.
  const Post post = [&](const std::string&, const std::string&) -> Result<PostAnswer> {
    return PostAnswer{200, "text/plain", note::FormatSignatureLine(by_key)};
  };
  const WitnessEndpoint endpoint{&witness_.key(), "http://witness.test/add-checkpoint"};
  const Submission s = SubmitCheckpoint(endpoint, latest.first, latest.second, 0, Proofs(log_), post);
  EXPECT_EQ(s.outcome, Outcome::kFailed);
  EXPECT_FALSE(s.cosignature);
  EXPECT_NE(s.message.find("the cosignature by witness.test/w does not verify"), std::string::npos)
      << s.message;
}

TEST(AddCheckpointBodyTest, IsTheProtocolsLayout) {
  // Each 32-byte hash becomes a base64 line of 44 characters; an empty line then separates the
  // proof from the note, which follows unchanged.
  const std::vector<tlog::Hash> proof{tlog::Hash(32, '\x01'), tlog::Hash(32, '\xff')};
  EXPECT_EQ(AddCheckpointBody(7, proof, "o\n9\nr\n\nsig\n"),
            "old 7\nAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n"
            "//////////////////////////////////////////8=\n\no\n9\nr\n\nsig\n");
  // In turn: no newline, a leading zero, a sign, no digits, and a space before the newline.
  for (const std::string bad : {"12", "012\n", "-1\n", "\n", "1 \n"}) {
    EXPECT_FALSE(ParseConflictSize(PostAnswer{409, "text/x.tlog.size", bad})) << bad;
  }
  // A parameter after the media type is accepted, and a lone 0 is a valid size although 012 is
  // not.
  EXPECT_EQ(ParseConflictSize(PostAnswer{409, "text/x.tlog.size; charset=utf-8", "0\n"}), 0u);
}

}  // namespace
}  // namespace pm::tlog
