// pm-verify from its command line to its exit status: help and version on
// standard output with 0, a wrong line or an unusable key or file with the
// reason (naming what is missing) and the usage on standard error with 2, a
// failed check as "FAILED" with 1. Nothing here reaches the network: every
// case is settled before a --url would be fetched, or reads a --proof file.
#include "verify/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "verify/command_line.h"
#include "proof_fixture.h"

namespace pm::verify {
namespace {

// Drives the whole tool in-process and checks its exit status together with the exact stream its
// text goes to. RunTool turns an argument list into a Ran, and the fixture supplies a temporary
// directory, a seven-leaf proof tree and the matching verifier key. The tests go from lines that
// only ask for help, through lines refused with status 2, to lines that are well formed and either
// succeed or fail their check with status 1.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The string views borrow from args, which the caller keeps alive for the call. No fetch function
// is passed, unlike in the policy tests, so cases must be settled without one.
Ran RunTool(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  std::ostringstream out, err;
  const int status = RunPmVerify(views, out, err);
  return {status, out.str(), err.str()};
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pm-verify-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given. The temporary stream is closed before the path
  // is returned, so the file is complete when the tool opens it.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
  ProofFixture f_;
  // Must stay below f_: members are initialized in declaration order, and this one reads the
  // fixture's verifier.
  const std::string vkey_ = f_.verifier.String();
};

TEST_F(RunTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // These lines lack required arguments, such as log without --url, and must still give the help:
  // a request for it wins over the check for completeness.
  const std::vector<std::string> lines[] = {
      {"--help"}, {"-h"}, {"log", "--help"}, {"keygen", "-h"}, {"--key", vkey_, "--help"},
  };
  for (const auto& args : lines) {
    const Ran r = RunTool(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out, kUsage) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"log", "--version"}}) {
    const Ran r = RunTool(args);
    EXPECT_EQ(r.status, 0);
    // PM_VERSION is joined to the literals beside it, so the build must define it as a quoted
    // string.
    EXPECT_EQ(r.out, "pm-verify " PM_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(RunTest, AWrongLineSaysWhatIsWrongAndExitsTwo) {
  // A loopback address, so even a fetch made by mistake would not leave the machine.
  const std::string u = "http://127.0.0.1:1";
  // A genuine answer, so the lines that use it can only be refused for their other arguments.
  const std::string answer = Write("a3.json", f_.answer(3, f_.signer));
  // The good key on the second line must not rescue the file: the error expected is about the
  // key's format.
  const std::string garbled_key = Write("garbled.vkey", "garbled\n" + vkey_ + "\n");
  // Each line must give exactly this reason. Where several things are wrong, the order of checks
  // shows: --id a3 --key also lacks --seq, yet the missing value is reported, since parsing comes
  // before completeness. Options belong to their command, so --state is unknown without log and
  // --seq is unknown with it.
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{}, "missing --key, --id, --seq and one of --url and --proof"},
      {{"--key", vkey_, "--url", u}, "missing --id and --seq"},
      {{"--url", u, "--id", "a3", "--seq", "3"}, "missing --key"},
      {{"--key", vkey_, "--id", "a3", "--seq", "3"}, "missing one of --url and --proof"},
      {{"--key", vkey_, "--url", u, "--proof", answer, "--id", "a3", "--seq", "3"},
       "give only one of --url and --proof"},
      {{"--key", vkey_, "--proof", answer, "--id", "a3", "--seq", "3", "--save", "x"},
       "--save goes with --url (it keeps the answer fetched)"},
      {{"--key", vkey_, "--url", u, "--id", "a3", "--seq", "3x"}, "--seq 3x is not a 64-bit integer"},
      {{"--key", vkey_, "--url", u, "--id", "a3", "--seq", "3", "--state", "s"}, "unknown argument --state"},
      {{"verify", "--key", vkey_}, "unknown argument verify"},
      {{"--id", "a3", "--key"}, "--key needs a value"},
      {{"--id", "a3", "--id", "a4"}, "--id given twice"},
      {{"--key", "nonsense", "--url", u, "--id", "a3", "--seq", "3"},
       "--key is neither a verifier key (verifier key is not <name>+<hex key ID>+<base64 key>) nor "
       "a readable file"},
      {{"--key", garbled_key, "--proof", answer, "--id", "a3", "--seq", "3"},
       "--key " + garbled_key + ": verifier key is not <name>+<hex key ID>+<base64 key>"},
      {{"--key", vkey_, "--proof", dir_ + "/none.json", "--id", "a3", "--seq", "3"},
       "--proof: cannot read " + dir_ + "/none.json"},
      {{"log"}, "log is missing --key, --url and --state"},
      {{"log", "--key", vkey_, "--url", u}, "log is missing --state"},
      {{"log", "--key", vkey_, "--url", u, "--state", "s", "--seq", "3"}, "unknown argument --seq"},
      {{"log", "--key", vkey_, "--url", u, "--state", "s", "--id", "a", "--record", "r", "--digest",
        std::string(64, 'a')},
       "give at most one of --record and --digest"},
      {{"log", "--key", vkey_, "--url", u, "--state", "s", "--digest", std::string(64, 'a')},
       "--record and --digest go with --id"},
      {{"log", "--key", vkey_, "--url", u, "--state", "s", "--id", "a", "--digest", "abc"},
       "--digest is not 64 hex digits"},
      {{"log", "--key", "nonsense", "--url", u, "--state", dir_ + "/state"},
       "--key is neither a verifier key (verifier key is not <name>+<hex key ID>+<base64 key>) nor "
       "a readable file"},
      {{"log", "--key", vkey_, "--url", u, "--state", dir_ + "/state", "--id", "a", "--record",
        dir_ + "/none"},
       "--record: cannot read " + dir_ + "/none"},
      {{"log", "--key", vkey_, "--url", u, "--state", dir_ + "/state", "--head", dir_ + "/none"},
       "--head: cannot read " + dir_ + "/none"},
      {{"keygen"}, "keygen is missing <key name> and <private key file>"},
      {{"keygen", "localhost/pm"}, "keygen is missing <private key file>"},
      {{"keygen", "localhost/pm", dir_ + "/k", "x"}, "keygen takes two arguments; x is one too many"},
      {{"keygen", "--force", "localhost/pm", dir_ + "/k"}, "unknown argument --force"},
      {{"keygen", "local host", dir_ + "/k"},
       "keygen: local host is not a key name (non-empty UTF-8 without spaces or +)"},
  };
  for (const auto& c : cases) {
    const Ran r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.why;
    // Full equality, not a search: the reason comes first, on one line, and the usage follows with
    // nothing between or after.
    EXPECT_EQ(r.err, "pm-verify: " + c.why + "\n" + std::string(kUsage));
    EXPECT_EQ(r.out, "") << c.why;
  }
  // Checked once after all cases, since several keygen lines name this path and several log lines
  // name the state file. Arguments and the files they name must be checked before anything is
  // written.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/k")) << "keygen wrote a key on a wrong line";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state")) << "log wrote its state on a wrong line";
}

TEST_F(RunTest, ChecksAndKeysGiveZeroOrFailedWithOne) {
  const std::string genuine = Write("a3.json", f_.answer(3, f_.signer));
  // A new key under the name of the fixture's key, so the answer looks right by name and only the
  // key ID and signature give it away.
  const auto same_name = note::Signer::Parse(note::GeneratePrivateKey("PeterNeumann").value()).value();
  const std::string impostor = Write("impostor.json", f_.answer(3, same_name));
  // The key is passed as a file here and as a string in the failures below, so both forms of --key
  // are used. The line feed must be tolerated.
  const std::string key_file = Write("vkey", vkey_ + "\n");

  const Ran ok = RunTool({"--key", key_file, "--proof", genuine, "--id", "a3", "--seq", "3"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("verified: the data point with header id \"a3\" and sequence_id 3\n"))
      << ok.out;
  // Leaves count from zero: sequence 3 is the third of seven data points, so its index is 2.
  EXPECT_NE(ok.out.find("is leaf 2 of 7"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.err, "");

  // These lines are well formed and their files readable, so the status is 1. The second asks for
  // sequence 4 with a sound answer for 3, which must not pass for another record.
  const struct {
    std::vector<std::string> args;
    std::string what;
  } failures[] = {
      {{"--key", vkey_, "--proof", impostor, "--id", "a3", "--seq", "3"},
       "the head: the note carries no signature by the key PeterNeumann+c74f20a3; it is signed by " +
           NameAndKeyId(same_name)},
      {{"--key", vkey_, "--proof", genuine, "--id", "a3", "--seq", "4"}, "not for this record"},
  };
  for (const auto& c : failures) {
    const Ran r = RunTool(c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_TRUE(r.err.starts_with("pm-verify: FAILED: ")) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }

  const std::string key = dir_ + "/signing.key";
  const Ran made = RunTool({"keygen", "localhost/pm", key});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("localhost/pm+")) << made.out;
  // The output is the public verifier key and a line feed; the last character is cut off because
  // the parser gets the key alone.
  EXPECT_TRUE(note::Verifier::Parse(made.out.substr(0, made.out.size() - 1)).has_value()) << made.out;
  // The same line again, with the key file now in place. It must fail rather than replace a
  // private key, and with 1 and not 2, because the line itself is right.
  const Ran again = RunTool({"keygen", "localhost/pm", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("pm-verify: FAILED: ")) << again.err;
  EXPECT_EQ(again.out, "");
}

}  // namespace
}  // namespace pm::verify
