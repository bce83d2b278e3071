// The verifiable answers against pm-server and FerretDB, with the change log
// off: proofs of every record checked as a client does, the same tree, rows
// and log lines as the hash query, the signed head, the verifier key, the answers without a key,
// start-up with unusable key files, and pm-verify against the live service.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec/hex.h"
#include "harness.h"
#include "merkle/head.h"
#include "merkle/proof_answer.h"
#include "note/ed25519.h"
#include "note/key_file.h"
#include "note/open.h"
#include "verify/proof_check.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// mkdtemp writes the chosen name over the X characters, so the template has to be a writable
// array. The directory it makes is open to its owner alone.
std::string MakeTempDir() {
  char tmpl[] = "/tmp/pm-proof-test-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

class ProofTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = MakeTempDir();
    key_path_ = dir_ + "/signing.key";
    // Writes the private key to the file and gives back the verifier key. Tests trust this copy,
    // not the one the server hands out.
    auto vkey = note::CreateKeyFile(key_path_, "test.example/pm");
    ASSERT_TRUE(vkey.has_value()) << vkey.error().message;
    vkey_ = *vkey;
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The shared server has no key; signed tests run one of their own. With
  // the change log off, heads and proofs are over the hash query's tree
  // (with the log on, over the log's: log_heads_test.cc).
  void StartSigned() {
    StopService();
    signed_ = PmServer::Start(MongoUri(), {{"PM_SIGNING_KEY", key_path_}, {"PM_CHANGE_LOG", "off"}});
    ASSERT_TRUE(signed_);
  }

  // The assertion leaves only this function when a create fails; the calling test goes on. second
  // has to be 0 to 59 to make a valid time.
  static void Post(const std::string& id, int64_t seq, int second) {
    char when[32];
    std::snprintf(when, sizeof when, "2021-03-04T05:06:%02dZ", second);
    const std::string body = R"({"header":{"id":")" + id + R"(","creation_date_time":")" + when +
                             R"(","additional_properties":{"sequence_id":)" +
                             std::to_string(seq) + "}}}";
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << body;
  }
  static void PostPoints(int n) {
    // The one number i is the id suffix, the sequence number and the second, so time order and
    // sequence order agree. For i = 3 the record is a3, sequence 3, at 05:06:03, and it becomes
    // leaf 2, counted from zero.
    for (int i = 1; i <= n; ++i) Post("a" + std::to_string(i), i, i);
  }
  // Computed here with the verifier's own function from the id and the sequence number alone, so
  // the expected leaf does not come from the server under test.
  static std::string LeafHex(const std::string& id, int64_t seq) {
    return codec::HexEncode(verify::LeafHashOf(id, seq));
  }
  static note::Verifier Trusted() { return note::Verifier::Parse(vkey_).value(); }

  // The stored root row's hash (the last row).
  static std::string StoredRoot() {
    // Gives raw bytes, not hex, to compare with the root in a parsed head. Without rows, or with a
    // node that is not binary, the result is empty.
    auto rows = db().Find("trees");
    if (rows.empty()) return "";
    bson_iter_t it;
    if (!bson_iter_init_find(&it, rows.back().get(), "node") || !BSON_ITER_HOLDS_BINARY(&it)) return "";
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    // data points into the row's BSON, which rows owns, so the bytes are copied before it goes out
    // of scope.
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  // The server's output for one request, its request log line left out.
  std::vector<std::string> OutputOf(const std::string& target) {
    // The mark is taken before the request, so that neither the wait nor the slice below sees the
    // line of an earlier request for the same target.
    const size_t from = signed_->StdoutMark();
    EXPECT_EQ(Http("GET", target).status / 100 == 5, false) << target;
    // The request's log line may come after the client has its answer. Waiting for it also means
    // that the lines the query wrote before it are there; it is then the last one and is dropped.
    EXPECT_TRUE(signed_->WaitForStdout(" " + target + "\n", 10s, from)) << target;
    std::vector<std::string> lines = Lines(signed_->Stdout().substr(from));
    if (!lines.empty()) lines.pop_back();
    return lines;
  }

  static inline std::string dir_, key_path_, vkey_;
  std::unique_ptr<PmServer> signed_;
};

TEST_F(ProofTest, ProofsOfEveryRecordCheckAgainstTheKeyAndTheStoredTree) {
  StartSigned();
  PostPoints(5);
  auto key = Http("GET", "/dsu/merkle_key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body, vkey_);
  EXPECT_EQ(key.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");

  // Five leaves make 11 rows, which fits levels of 5, 3, 2 and 1: a node without a partner still
  // gets a row on the next level.
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "a" + std::to_string(i);
    auto r = Http("GET", "/dsu/merkle_proof/" + LeafHex(id, i));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    auto v = verify::CheckProofAnswer(r.body, Trusted(), id, i);
    ASSERT_TRUE(v.has_value()) << v.error().message << "\n" << r.body;
    EXPECT_EQ(v->leaf_index, static_cast<uint64_t>(i - 1));
    EXPECT_EQ(v->head.tree_size, 5u);
    EXPECT_EQ(v->head.origin, "test.example/pm");
    // The first query built and stored the tree; every proof is over it.
    EXPECT_EQ(v->head.root, StoredRoot());
    EXPECT_EQ(db().Count("trees"), 11);
  }
  // Upper-case hex names the same leaf.
  std::string upper = LeafHex("a2", 2);
  // toupper is undefined for negative values, hence the cast to unsigned char; digits stay as they
  // are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + upper).status, 200);
}

TEST_F(ProofTest, TakesTheTreeAsTheHashQueryDoesWithTheSameLogLines) {
  StartSigned();
  PostPoints(3);
  const std::string leaf = LeafHex("a3", 3);
  // From no stored rows: both build, write the rows and log the same lines.
  const std::vector<std::string> hash_query = OutputOf("/dsu/merkle/" + leaf);
  // Counted before the clear below, which removes the rows so that the proof query also has to
  // build. Three leaves make 3 + 2 + 1 = 6 rows.
  const auto rows_after_hash_query = db().Count("trees");
  ASSERT_EQ(Http("GET", "/dsu/merkle_clear").status, 200);
  const std::vector<std::string> proof_query = OutputOf("/dsu/merkle_proof/" + leaf);
  EXPECT_EQ(proof_query, hash_query);
  EXPECT_EQ(db().Count("trees"), rows_after_hash_query);
  EXPECT_EQ(rows_after_hash_query, 6);
  ASSERT_FALSE(proof_query.empty());
  EXPECT_EQ(proof_query.back(), leaf);  // the hash lookup's line

  // Rows that fit are taken: the same lines again, nothing written.
  EXPECT_EQ(OutputOf("/dsu/merkle_proof/" + leaf), OutputOf("/dsu/merkle/" + leaf));
}

TEST_F(ProofTest, OnlyLeavesHaveProofs) {
  StartSigned();
  // The hash is well formed but its record is not stored yet; the 404 body is the hash itself as a
  // JSON string.
  auto none = Http("GET", "/dsu/merkle_proof/" + LeafHex("a1", 1));
  EXPECT_EQ(none.status, 404);  // no data points, no tree
  EXPECT_EQ(none.body, "\"" + LeafHex("a1", 1) + "\"");
  EXPECT_EQ(Http("GET", "/dsu/merkle_head").status, 404);

  PostPoints(3);
  auto proof = Http("GET", "/dsu/merkle_proof/" + LeafHex("a1", 1));
  ASSERT_EQ(proof.status, 200);
  auto answer = merkle::ParseProofAnswer(proof.body).value();
  // The first path hash of a1 is a2's leaf; its second, the node over a3,
  // is an interior node: the hash query finds it, the proof route does not.
  const std::string interior = answer.path[1];
  EXPECT_EQ(Http("GET", "/dsu/merkle/" + interior).status, 200);
  // The node over a3 differs from a3's own leaf, so it gets 404 like the root. A well-formed hash
  // that is not a leaf is 404 with the hash echoed; text that is no hash is 400 with an empty
  // body.
  const struct {
    std::string hash;
    int status;
    std::string body;
  } cases[] = {
      {interior, 404, "\"" + interior + "\""},
      {answer.root, 404, "\"" + answer.root + "\""},
      {std::string(64, '0'), 404, "\"" + std::string(64, '0') + "\""},
      {"abc", 400, ""},
      {"zz", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Http("GET", "/dsu/merkle_proof/" + c.hash);
    EXPECT_EQ(r.status, c.status) << c.hash;
    EXPECT_EQ(r.body, c.body) << c.hash;
  }
}

TEST_F(ProofTest, HeadSignsTheTreeThatHashQueriesAnswerWith) {
  StartSigned();
  PostPoints(4);
  // The first tree request of this test, so the head route itself has to build and store the tree
  // that StoredRoot reads below.
  auto head = Http("GET", "/dsu/merkle_head");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  auto text = note::OpenNote(head.body, Trusted());
  ASSERT_TRUE(text.has_value()) << text.error().message << "\n" << head.body;
  auto parsed = merkle::ParseHeadText(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->tree_size, 4u);
  EXPECT_EQ(parsed->root, StoredRoot());
  const std::string first_root = parsed->root;

  // A replace keeps the count, so the stored rows stay in use and the head
  // still signs them; a rebuild moves it to the current records.
  auto put = Http("PUT", "/dsu/dataPoints/a2", {},
                  R"({"header":{"id":"a2","creation_date_time":"2021-03-04T05:06:02Z",)"
                  R"("additional_properties":{"sequence_id":20}}})");
  ASSERT_EQ(put.status, 201) << put.body;
  auto stale = merkle::ParseHeadText(note::OpenNote(Http("GET", "/dsu/merkle_head").body, Trusted()).value());
  EXPECT_EQ(stale->root, first_root);
  // The replace moved a2 from sequence 2 to 20, which gives it another leaf hash. The stored rows
  // still hold the old one until the rebuild below.
  EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + LeafHex("a2", 20)).status, 404);
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  auto fresh = merkle::ParseHeadText(note::OpenNote(Http("GET", "/dsu/merkle_head").body, Trusted()).value());
  EXPECT_NE(fresh->root, first_root);
  EXPECT_EQ(fresh->root, StoredRoot());
  EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + LeafHex("a2", 20)).status, 200);
}

// One head per state: asked again while nothing changed, the same note comes
// back, not a new signature with a later time.
TEST_F(ProofTest, OneHeadPerTreeState) {
  StartSigned();
  PostPoints(2);
  // Heads asked for more than a second apart, until the state stands (the
  // head names the change log's size too, which grows as the two changes
  // are published): then the second is the first again.
  std::string head = Http("GET", "/dsu/merkle_head").body;
  bool given_again = false;
  for (int i = 0; i < 10 && !given_again; ++i) {
    std::this_thread::sleep_for(1100ms);
    std::string again = Http("GET", "/dsu/merkle_head").body;
    given_again = again == head;
    head = std::move(again);
  }
  EXPECT_TRUE(given_again) << head;
  Post("a3", 3, 3);
  ASSERT_EQ(Http("GET", "/dsu/merkle").status, 200);
  EXPECT_NE(Http("GET", "/dsu/merkle_head").body, head);
}

// Runs against the shared server, which has no key, so StartSigned is not called.
TEST_F(ProofTest, WithoutAKeyTheNewRoutesAnswer503AndTheRestWorks) {
  PostPoints(2);
  for (const char* target : {"/dsu/merkle_key", "/dsu/merkle_head", "/dsu/merkle_proof/00"}) {
    auto r = Http("GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, "\"signing is not configured (PM_SIGNING_KEY)\"") << target;
  }
  // Has to come before the hash query below, which builds the tree. With two points stored, a
  // build by one of the refused routes would have left rows.
  EXPECT_EQ(db().Count("trees"), 0);  // no tree work was done
  EXPECT_EQ(Http("GET", "/dsu/count").body, "2");
  EXPECT_EQ(Http("GET", "/dsu/merkle/" + LeafHex("a1", 1)).status, 200);
}

TEST_F(ProofTest, StartUpRefusesUnusableKeyFiles) {
  StopService();
  // Only the length of this start of the key line is used, to cut it off further down.
  const std::string secret = "PRIVATE+KEY+test.example/pm";
  std::string good;
  std::getline(std::ifstream(key_path_), good);
  // Each row breaks one thing: the two open modes hold a good key, and the garbled key has the
  // accepted mode 0600.
  const struct {
    const char* name;
    std::string content;  // empty: no file at all
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"missing", "", 0, "cannot open"},
      {"open-to-group", good, 0640, "group or others"},
      {"open-to-others", good, 0604, "group or others"},
      {"garbled", good.substr(0, good.size() - 3), 0600, "private key"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    if (!c.content.empty()) {
      // The temporary stream is closed at the end of this statement, so the content is on file
      // before the server starts. The mode is set afterwards because the umask shapes the one a
      // new file gets.
      std::ofstream(path) << c.content << "\n";
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    auto s = PmServer::Start(MongoUri(), {{"PM_SIGNING_KEY", path}}, false);
    ASSERT_TRUE(s);
    const auto status = s->WaitForExit(15s);
    ASSERT_TRUE(status.has_value()) << c.name << " still running";
    EXPECT_EQ(*status, 1) << c.name;
    const std::string err = s->Stderr();
    // The refusal has to be the first output. A start that gets as far as its listeners writes
    // "Setup complete." before any error.
    EXPECT_TRUE(err.starts_with("cannot use PM_SIGNING_KEY " + path)) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find(good.substr(secret.size() + 10)), std::string::npos) << "key material shown";
    EXPECT_EQ(s->Stdout(), "");
  }
}

// pm-verify, run as a client would run it.
class PmVerifyTest : public ProofTest {
 protected:
  struct Run {
    int status;
    std::string out, err;
  };
  // A status of -1 stands for a program that did not start or did not end within 30 s. No test
  // expects it, so either case fails the caller.
  static Run Verify(std::vector<std::string> args) {
    args.insert(args.begin(), PM_VERIFY_BINARY);
    auto p = Subprocess::Spawn(args);
    if (!p) return {-1, "", ""};
    const auto status = p->WaitForExit(30s);
    return {status.value_or(-1), p->Stdout(), p->Stderr()};
  }
};

TEST_F(PmVerifyTest, VerifiesLiveAndSavedAnswersAndSaysWhatFailed) {
  StartSigned();
  PostPoints(6);
  const std::string url = "http://127.0.0.1:22132";
  const std::string saved = dir_ + "/a4.json";
  Run ok = Verify({"--key", vkey_, "--url", url, "--id", "a4", "--seq", "4", "--save", saved});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("verified"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("is leaf 3 of 6"), std::string::npos) << ok.out;

  const std::string vkey_file = dir_ + "/vkey";
  std::ofstream(vkey_file) << vkey_ << "\n";
  Run offline = Verify({"--key", vkey_file, "--proof", saved, "--id", "a4", "--seq", "4"});
  EXPECT_EQ(offline.status, 0) << offline.err;

  std::string tampered;
  std::getline(std::ifstream(saved), tampered, '\0');
  tampered[tampered.find("\"leaf_index\":3") + 13] = '2';
  const std::string tampered_file = dir_ + "/tampered.json";
  std::ofstream(tampered_file) << tampered;

  const std::string other_key =
      note::Signer::Parse(note::GeneratePrivateKey("test.example/pm").value())
          .value()
          .MakeVerifier()
          ->String();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--key", vkey_, "--url", url, "--id", "a4", "--seq", "5"}, 1, "404"},
      {{"--key", other_key, "--url", url, "--id", "a4", "--seq", "4"}, 1, "no signature by"},
      {{"--key", vkey_, "--proof", saved, "--id", "a5", "--seq", "4"}, 1, "not for this record"},
      {{"--key", vkey_, "--proof", tampered_file, "--id", "a4", "--seq", "4"}, 1, "inclusion proof"},
      {{"--key", vkey_, "--url", "http://127.0.0.1:1", "--id", "a4", "--seq", "4"}, 1, "GET"},
      {{"--key", "nonsense", "--url", url, "--id", "a4", "--seq", "4"}, 2, "--key is neither"},
      {{"--key", vkey_, "--id", "a4", "--seq", "4"}, 2, "missing one of --url and --proof"},
      {{"--key", vkey_, "--url", url, "--id", "a4", "--seq", "4x"}, 2, "--seq"},
  };
  for (const auto& c : cases) {
    Run r = Verify(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args[5] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("verified"), std::string::npos) << r.out;
  }

  // Help and the version are answers, not refusals: standard output, 0.
  const std::vector<std::string> asked[] = {{"--help"}, {"log", "-h"}, {"--version"}};
  for (const auto& args : asked) {
    Run r = Verify(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(args.back() == "--version" ? "pm-verify " : "usage: pm-verify "))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace pm::testing
