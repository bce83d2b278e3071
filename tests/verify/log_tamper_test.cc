// pm-verify log, from its command line to its exit status, against a served
// log that a dishonest service alters on the way: every bundle it reads
// must be the one the checkpoint covers, a record asked for by digest must
// be said to be superseded or deleted when it is, and a head's log line
// must not speak of more log than is served.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/hex.h"
#include "merkle/head.h"
#include "merkle/proof_answer.h"
#include "note/open.h"
#include "served_log.h"
#include "verify/run.h"

namespace pm::verify {
namespace {

constexpr char kUrl[] = "http://pm.test";
constexpr char kTime[] = "2026-01-02T03:04:05Z";

// Replaces the first `from` in text by `to`; the fixture's text must hold it.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What the service answers for a path under /dsu/log/, altered or not.
using Tamper = std::function<Result<HttpAnswer>(ServedLog&, const std::string& path)>;

Result<HttpAnswer> Genuine(ServedLog& log, const std::string& path) { return log.Get(path); }

// The genuine answer, with `from` replaced by `to` in the one at `at`.
Tamper Edit(std::string at, std::string from, std::string to) {
  return [at, from, to](ServedLog& log, const std::string& path) {
    Result<HttpAnswer> r = log.Get(path);
    if (r && path == at) r->body = Replaced(r->body, from, to);
    return r;
  };
}

class LogTamperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pm-verify-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // id-k is created at k, k + 100 and k + 200; id-7's record of 207 is
    // deleted at 300. Bundle 000 holds 0..255, 001.p/45 256..300.
    served_.GrowTo(300);
    served_.Add({tlog::EntryKind::kDelete, "id-7", std::nullopt, 0, RecordDigest(207),
                 std::nullopt, std::nullopt, kTime});
    other_.GrowTo(301);  // another history of the same size, by the same key
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A head signed by the log's key, with these extension lines.
  std::string Head(std::vector<std::string> extensions) {
    merkle::TreeHead head{served_.signer.name(), 3, merkle::Sha256("a tree"), kTime,
                          std::move(extensions)};
    return note::SignNote(merkle::FormatHeadText(head), served_.signer).value();
  }

  struct Ran {
    int status;
    std::string out;
    std::string err;
  };

  Ran Run(const Tamper& tamper, std::vector<std::string> extra, const std::string& state) {
    std::vector<std::string> args = {"log", "--key", TrustedKey().String(), "--url", kUrl,
                                     "--state", state};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::vector<std::string_view> views(args.begin(), args.end());
    const std::string prefix = std::string(kUrl) + "/dsu/log/";
    const UrlGet get = [&](const std::string& url) -> Result<HttpAnswer> {
      EXPECT_TRUE(url.starts_with(prefix)) << url;
      return tamper(served_, url.substr(prefix.size()));
    };
    std::ostringstream out, err;
    const int status = RunPmVerify(views, out, err, get);
    return {status, out.str(), err.str()};
  }

  std::string dir_;
  ServedLog served_;
  ServedLog other_{"-other"};
};

TEST_F(LogTamperTest, EachTamperIsRefusedOrReportedWithItsStatus) {
  const std::string d7 = codec::HexEncode(RecordDigest(7));
  const std::string d107 = codec::HexEncode(RecordDigest(107));
  const std::string d207 = codec::HexEncode(RecordDigest(207));
  const std::string d208 = codec::HexEncode(RecordDigest(208));
  ServedLog first256;
  first256.GrowTo(256);
  const std::string root256 = codec::HexEncode(first256.log.root());
  const std::string answer_file =
      Write("answer.json", merkle::FormatProofAnswer({0, 3, RecordDigest(0), {}, RecordDigest(1)},
                                                     Head({"log 301"})));
  const std::string bundle1 = "tile/entries/001.p/45";
  const Tamper other_bundle = [this](ServedLog& log, const std::string& path) {
    return path == "tile/entries/001.p/45" ? other_.Get(path) : log.Get(path);
  };
  const Tamper other_bundle_and_tile = [this](ServedLog& log, const std::string& path) {
    return path == "tile/entries/001.p/45" || path == "tile/0/001.p/45" ? other_.Get(path)
                                                                        : log.Get(path);
  };

  const struct {
    const char* what;
    Tamper tamper;
    std::vector<std::string> args;
    int status;
    std::string message;  // in out for 0 and 3, in err for 1
  } cases[] = {
      {"the latest change, genuine", Genuine, {"--id", "id-7"}, 0,
       "and holds entry 300: {\"kind\":\"delete\",\"id\":\"id-7\",\"seq\":300"},
      {"a current record", Genuine, {"--id", "id-8", "--digest", d208}, 0,
       "and holds entry 208: "},
      {"a digit in a partial bundle", Edit(bundle1, "\"seq\":280", "\"seq\":281"),
       {"--id", "id-7", "--digest", d207}, 1,
       "entry bundle tile/entries/001.p/45: entry 280 does not hash to its hash in tile/0/001.p/45"},
      {"a digit in a full bundle", Edit("tile/entries/000", "\"seq\":150", "\"seq\":151"),
       {"--id", "id-7", "--digest", d7}, 1,
       "entry bundle tile/entries/000: entry 150 does not hash to its hash in tile/0/000"},
      {"an id changed inside a delete entry",
       Edit(bundle1, "\"kind\":\"delete\",\"id\":\"id-7\"", "\"kind\":\"delete\",\"id\":\"id-8\""),
       {"--id", "id-7"}, 1, "entry bundle tile/entries/001.p/45: entry 300 does not hash"},
      {"a bundle of another log", other_bundle, {"--id", "id-7"}, 1,
       "entry bundle tile/entries/001.p/45: entry 256 does not hash"},
      {"a bundle of another log with its tile", other_bundle_and_tile, {"--id", "id-7"}, 1,
       "entry bundle tile/entries/001.p/45 and tile/0/001.p/45 are not covered by the "
       "checkpoint's root"},
      {"a superseded record", Genuine, {"--id", "id-7", "--digest", d107}, 3,
       "but that record is not current: it was superseded at entry 207: "
       "{\"kind\":\"create\",\"id\":\"id-7\",\"seq\":207"},
      {"a deleted record", Genuine, {"--id", "id-7", "--digest", d207}, 3,
       "but that record is not current: it was deleted at entry 300: "
       "{\"kind\":\"delete\",\"id\":\"id-7\""},
      {"a head within the log", Genuine, {"--head", Write("h256", Head({"log 256"}))}, 0,
       "the head signed at 2026-01-02T03:04:05Z (tree of 3 leaves) says the log had 256 "
       "entries: the first 256 of this checkpoint, with the root " + root256},
      {"a saved proof answer's head", Genuine, {"--head", answer_file}, 0,
       "says the log had 301 entries: the first 301 of this checkpoint"},
      {"a head without a log line", Genuine, {"--head", Write("h", Head({}))}, 0,
       "carries no log line: it says nothing of the log"},
      {"a head whose log size passes the checkpoint", Genuine,
       {"--head", Write("h302", Head({"log 302"}))}, 1,
       "rollback: the head signed at 2026-01-02T03:04:05Z says the log had 302 entries, more than "
       "the 301 of the checkpoint served now"},
      {"a head with a malformed log line", Genuine, {"--head", Write("h0", Head({"log 0301"}))}, 1,
       "the head's line \"log 0301\" is not \"log\" and a size in decimal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string state = dir_ + "/state" + std::to_string(n++);
    const Ran r = Run(c.tamper, c.args, state);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    const std::string& text = c.status == 1 ? r.err : r.out;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ":\n" << r.out << r.err;
    if (c.status == 1) {
      EXPECT_TRUE(r.err.starts_with("pm-verify: FAILED: ")) << c.what << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.what;
    } else {
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_EQ(r.out.find("not current") != std::string::npos, c.status == 3) << c.what;
    }
    // A refused answer never moves the client's state; a record that is no
    // longer current is no fault of the log's.
    EXPECT_EQ(std::filesystem::exists(state), c.status != 1) << c.what;
  }
}

// What ended a record is named by kind: a move to another id, a drop.
TEST_F(LogTamperTest, AMoveAndADropAreNamedAsWhatEndedTheRecord) {
  ServedLog log;
  log.Add({tlog::EntryKind::kCreate, "x", std::nullopt, 0, std::nullopt, RecordDigest(0),
           std::nullopt, kTime});
  log.Add({tlog::EntryKind::kReplace, "x", "y", 0, RecordDigest(0), RecordDigest(1), std::nullopt,
           kTime});
  log.Add({tlog::EntryKind::kCreate, "z", std::nullopt, 0, std::nullopt, RecordDigest(2),
           std::nullopt, kTime});
  log.Add({tlog::EntryKind::kDrop, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt,
           std::nullopt, kTime});
  const Tamper serve = [&log](ServedLog&, const std::string& path) { return log.Get(path); };
  const struct {
    std::string id;
    int record;
    std::string message;
  } cases[] = {
      {"x", 0, "it was replaced by a record of header id \"y\" at entry 1: "},
      {"z", 2, "it was deleted by the drop at entry 3: {\"kind\":\"drop\""},
      {"y", 1, "it was deleted by the drop at entry 3: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const Ran r = Run(serve, {"--id", c.id, "--digest", codec::HexEncode(RecordDigest(c.record))},
                      dir_ + "/s" + std::to_string(n++));
    EXPECT_EQ(r.status, 3) << c.id << ": " << r.err;
    EXPECT_NE(r.out.find("but that record is not current: " + c.message), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace pm::verify
