// pm-verify log --policy: the served checkpoint must carry fresh
// cosignatures of enough listed witnesses, or the check fails with 1 and
// the state is not saved.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "note/cosignature.h"
#include "note/format.h"
#include "served_log.h"
#include "verify/policy.h"
#include "verify/run.h"

namespace pm::verify {
namespace {

// Runs the log command in-process against an in-memory log and checks how a witness policy decides
// its exit status, its text and whether its state file appears. SetUp grows the log to five
// entries, keeps the signed checkpoint and writes a policy of two witnesses into a fresh
// directory. Each case then builds cosignature lines over that same checkpoint with Line, and Run
// serves them after the log's own signature. One test calls CheckPolicy directly, to vary the log
// key without the command around it.
struct WitnessKey {
  note::Signer signer;
  std::string vkey;
};

// Each call generates a new key, so two witnesses of one name still differ. The vkey is in the
// cosignature form, the one the policy file lists, and it is taken before the signer is moved out.
WitnessKey MakeWitness(const std::string& name) {
  auto signer = note::Signer::Parse(note::GeneratePrivateKey(name).value()).value();
  std::string vkey = signer.MakeVerifier(note::kCosignatureV1).value().String();
  return {std::move(signer), std::move(vkey)};
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pm-policy-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    checkpoint_ = log_.GrowTo(5);
    // The quorum equals the number of witnesses, so losing either one fails the check. The stream
    // is a temporary that closes at the end of the statement, which puts the whole file on disk
    // before Run reads it. Only w1 has a URL, so both forms of a witness line are read.
    std::ofstream(dir_ + "/policy") << "# the two witnesses we trust\n"
                                    << "witness " << w1_.vkey << " https://w1.test/\n"
                                    << "witness " << w2_.vkey << "\n"
                                    << "quorum 2\nmax-age 60m\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The cosignature line of w over the served checkpoint, made at t.
  std::string Line(const WitnessKey& w, int64_t t) {
    // A cosignature covers the note's text without its signature lines, so lines made separately
    // can be joined in any order after the checkpoint.
    auto text = note::ParseNote(checkpoint_).value().text;
    return note::FormatSignatureLine(note::Cosign(text, static_cast<uint64_t>(t), w.signer).value());
  }

  // pm-verify log with the policy, the checkpoint served with lines after
  // the log's own signature.
  std::pair<int, std::string> Run(const std::string& lines) {
    const std::string served = checkpoint_ + lines;
    // Only the checkpoint is replaced by the cosigned one; every other path is answered by the
    // real log routes. The lambda holds served by reference, which works because the command
    // finishes before Run returns.
    const UrlGet get = [&](const std::string& url) -> Result<HttpAnswer> {
      const std::string path = url.substr(std::string("http://log.test/dsu/log/").size());
      if (path == "checkpoint") return HttpAnswer{200, served};
      return log_.Get(path);
    };
    const std::string key = TrustedKey().String();
    const std::vector<std::string> args = {"log",      "--key",    key,
                                           "--url",    "http://log.test", "--state",
                                           dir_ + "/state", "--policy", dir_ + "/policy"};
    // The views point into args, so args must outlive the call below.
    const std::vector<std::string_view> views(args.begin(), args.end());
    std::ostringstream out, err;
    const int status = RunPmVerify(views, out, err, get);
    // The report is on standard output after a success and on standard error otherwise, so a case
    // needs one text to search.
    return {status, status == 0 ? out.str() : err.str()};
  }

  std::string dir_;
  ServedLog log_;
  std::string checkpoint_;
  WitnessKey w1_ = MakeWitness("witness.test/w1");
  WitnessKey w2_ = MakeWitness("witness.test/w2");
  WitnessKey w3_ = MakeWitness("witness.test/w3");  // not in the policy
  // Read once per test, so the ages in the cases are offsets from one instant.
  const int64_t now_ = static_cast<int64_t>(std::time(nullptr));
};

TEST_F(PolicyTest, TheQuorumOfFreshListedCosignaturesIsRequired) {
  std::string tampered = Line(w2_, now_);
  // The line ends with a line feed, so this position falls in the last Base64 characters but
  // before any padding. The name, key ID and time stay intact and only signature bytes change.
  // Swapping to B when the character is already A guarantees a real change.
  tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
  const struct {
    std::string name;
    std::string lines;
    int status;
    std::string says;
  } cases[] = {
      {"quorum met", Line(w1_, now_) + Line(w2_, now_ - 3000), 0,
       "cosigned by 2 of the 2 witnesses of the policy (2 required): witness.test/w1 "
       "witness.test/w2\n"},
      {"one short", Line(w1_, now_), 1,
       "has 1 of the 2 witness cosignatures required (witness.test/w2: none)"},
      {"an unknown key", Line(w1_, now_) + Line(w3_, now_), 1, "witness.test/w2: none"},
      {"a stale one", Line(w1_, now_) + Line(w2_, now_ - 7200), 1,
       "witness.test/w2: made 7200 s ago, older than the 3600 s accepted"},
      {"dated ahead", Line(w1_, now_) + Line(w2_, now_ + 3600), 1, "witness.test/w2: dated 3600 s ahead"},
      {"a tampered one", Line(w1_, now_) + tampered, 1,
       "the cosignature by witness.test/w2 does not verify"},
      {"a witness's older line beside a fresh one", Line(w1_, now_) + Line(w2_, now_ - 7200) +
       Line(w2_, now_), 0, "cosigned by 2 of the 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A state file left by an earlier passing case would make the existence check below
    // meaningless; removing a file that is not there is no error.
    std::filesystem::remove(dir_ + "/state");
    const auto [status, text] = Run(c.lines);
    EXPECT_EQ(status, c.status) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    // Only a checkpoint that met the policy becomes the saved one.
    EXPECT_EQ(std::filesystem::exists(dir_ + "/state"), c.status == 0);
    EXPECT_EQ(text.starts_with("pm-verify: FAILED: "), c.status != 0) << text;
  }
}

// The check the commands share: cosignatures count only on a checkpoint
// the log's own key signed.
TEST_F(PolicyTest, CosignaturesCountOnlyOnTheLogsOwnCheckpoint) {
  const note::WitnessList policy = note::ReadWitnessList(dir_ + "/policy").value();
  const std::string cosigned = checkpoint_ + Line(w1_, now_) + Line(w2_, now_);
  auto met = CheckPolicy(cosigned, TrustedKey(), policy, now_);
  ASSERT_TRUE(met) << met.error().message;
  EXPECT_EQ(PolicyReport(*met, policy),
            "  cosigned by 2 of the 2 witnesses of the policy (2 required): witness.test/w1 "
            "witness.test/w2\n");
  // A fresh key under the log's own name: the name matches, so the refusal must come from the key
  // itself, although both cosignatures are good.
  const note::Verifier other = MakeWitness(TrustedKey().name()).signer.MakeVerifier().value();
  auto refused = CheckPolicy(cosigned, other, policy, now_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kInvalidArgument) << refused.error().message;
}

TEST_F(PolicyTest, AnUnreadablePolicyIsAUsageError) {
  // Replaces the policy from SetUp with one witness and a quorum of 2, which can never be met.
  // That is a fault of the input, hence status 2 and not the 1 of a failed check.
  std::ofstream(dir_ + "/policy", std::ios::trunc) << "witness " << w1_.vkey << "\nquorum 2\nmax-age 1h\n";
  const auto [status, text] = Run(Line(w1_, now_));
  EXPECT_EQ(status, 2);
  EXPECT_NE(text.find("--policy: " + dir_ + "/policy: the quorum 2 is more than the 1 witnesses"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace pm::verify
