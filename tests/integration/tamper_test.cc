// The audit's tampers: each made with the driver straight in the log
// database (or, for the tree rows, in "trees") while the service runs,
// after a few changes went through it, and what catches it: the service,
// which refuses to serve the log (503 with the reason, one line on standard
// error, pm_log_rolled_back 1) or, for what lies outside the log, never
// signs it (heads and proofs are over the log's tree), or pm-verify log run
// as a client runs it (exit status 1, or 3 for a record that is no longer
// current). A row says which in its `caught_by` column; new rows go into
// kRows.
//
// Then what "seen" means across processes: the checkpoint set back while
// the process that signed the later one is gone, with the state file its
// successor reads; a process that only served the later one; and a new
// holder that has neither, which still does not sign over a changed tile.
#include <bson/bson.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "log_fixture.h"
#include "merkle/storage.h"
#include "merkle/tree.h"

namespace pm::testing {
namespace {

// Writes into the log database behind the service's back.
class Tamperer {
 public:
  Tamperer(std::string uri, std::string database)
      : uri_(std::move(uri)), database_(std::move(database)) {}

  // The bytes of the tile or bundle at path, from `tiles` or
  // `partial_tiles`.
  std::string Tile(const std::string& path) const {
    for (const char* c : {"tiles", "partial_tiles"}) {
      for (const auto& d : FindAll(uri_, database_, c)) {
        if (TextField(d.get(), "_id") != path) continue;
        bson_iter_t it;
        EXPECT_TRUE(bson_iter_init_find(&it, d.get(), "data") && BSON_ITER_HOLDS_BINARY(&it));
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        return std::string(reinterpret_cast<const char*>(data), len);
      }
    }
    ADD_FAILURE() << "no tile " << path;
    return "";
  }

  // Replaces the bytes stored at path (in whichever collection holds it).
  void SetTile(const std::string& path, const std::string& bytes) const {
    db::Bson update;
    bson_t set;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    bson_append_binary(&set, "data", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
    bson_append_document_end(update.get(), &set);
    EXPECT_EQ(Update("tiles", path, update) + Update("partial_tiles", path, update), 1) << path;
  }

  // Sets state.checkpoint to note, and state.size to size when given,
  // leaving the rest of the state.
  void SetStateCheckpoint(const std::string& note, std::optional<int64_t> size = {}) const {
    db::Bson update;
    bson_t set;
    bson_append_document_begin(update.get(), "$set", -1, &set);
    bson_append_utf8(&set, "checkpoint", -1, note.data(), static_cast<int>(note.size()));
    if (size) bson_append_int64(&set, "size", -1, *size);
    bson_append_document_end(update.get(), &set);
    EXPECT_EQ(Update("state", "log", update), 1);
  }

  // The signed note of the smallest checkpoint stored.
  std::string OldestCheckpoint() const {
    const auto docs = FindAll(uri_, database_, "checkpoints", R"({"sort":{"_id":1}})");
    EXPECT_FALSE(docs.empty());
    return docs.empty() ? "" : TextField(docs.front().get(), "note");
  }

 private:
  // The number of documents of collection with _id id that update changed.
  int Update(const char* collection, const std::string& id, const db::Bson& update) const {
    std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri_.c_str()));
    std::unique_ptr<mongoc_collection_t, CollectionDeleter> c(
        mongoc_client_get_collection(client.get(), database_.c_str(), collection));
    db::Bson filter;
    bson_append_utf8(filter.get(), "_id", 3, id.data(), static_cast<int>(id.size()));
    db::DriverReply reply;
    bson_error_t error;
    EXPECT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr,
                                             reply.get(), &error))
        << error.message;
    return static_cast<int>(IntegerField(reply.get(), "modifiedCount"));
  }

  std::string uri_;
  std::string database_;
};

// bytes with its first `from` replaced by `to` (of the same length, so that
// the bundle still parses as a bundle).
std::string Replaced(std::string bytes, const std::string& from, const std::string& to) {
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(from.size(), to.size());
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// bytes with one bit of hash `index` flipped.
std::string ChangedHash(std::string bytes, uint64_t index) {
  EXPECT_LT(index * tlog::kHashSize, bytes.size());
  if (index * tlog::kHashSize < bytes.size()) bytes[index * tlog::kHashSize + 5] ^= 0x01;
  return bytes;
}

// The tree over these (id, sequence number) leaves in this order, and one
// leaf's hash.
merkle::MerkleTree TreeOf(const std::vector<std::pair<std::string, int64_t>>& leaves) {
  std::vector<merkle::Content> cs;
  for (const auto& [id, seq] : leaves) cs.emplace_back(merkle::M_DataPoint{merkle::Header2{id, {seq}}});
  output::CaptureSink sink;
  output::LineBatch out(sink);
  return merkle::NewTree(std::move(cs), out).value();
}
merkle::Hash LeafOf(const std::string& id, int64_t seq) {
  return TreeOf({{id, seq}}).Leafs.front()->Hash;
}

struct Ran {
  int status;
  std::string out, err;
};

// The history every row starts from, entry by entry: creates of "f0".. when
// the row asks for filler, then create a, create b, create c, replace a,
// delete b. The oldest checkpoint stored is the empty log's.
struct History {
  int filler = 0;
  uint64_t size() const { return static_cast<uint64_t>(filler) + 5; }
};

class TamperTest;

struct Row {
  std::string name;
  std::string caught_by;  // the service, pm-verify, or both
  int filler = 0;         // entries before the history's own
  std::function<void(TamperTest&, const History&)> tamper;
  // Refused by the service: a GET of route answers 503 saying this.
  std::string route{};
  std::string refusal{};
  // Caught by pm-verify log: these arguments after the key, url and state,
  // with this exit status and this in its output.
  std::vector<std::string> verify{};
  int verify_status = 1;
  std::string verify_says{};
  // For a tamper outside the log, which the service never signs: checks of
  // what it answers instead.
  std::function<void(TamperTest&)> answers{};
};

class TamperTest : public LogTest, public ::testing::WithParamInterface<Row> {
 public:
  Tamperer Db() const { return Tamperer(MongoUri(), log_db_); }
  std::string file(const std::string& name) const { return state_dir_ + "/" + name; }

  // Replaces the rows of "trees" by those of the tree over leaves, written as
  // the service writes them: as many leaves as data points, and consistent,
  // so that the hash query takes them.
  void RewriteTreeRows(const std::vector<std::pair<std::string, int64_t>>& leaves) {
    ASSERT_EQ(Http("GET", "/dsu/merkle_clear").status, 200);
    auto bin = [](const std::string& bytes) {
      return R"({"$binary":{"base64":")" + codec::Base64Encode(bytes) + R"(","subType":"00"}})";
    };
    for (const records::TreeJSON& row : merkle::Serialize(TreeOf(leaves))) {
      std::string doc = R"({"user_id":"test_id","node":)" + bin(*row.Node) + R"(,"parent":)" +
                        bin(row.Parent.value_or(""));
      if (row.Left) doc += R"(,"left":)" + bin(*row.Left);
      if (row.Right) doc += R"(,"right":)" + bin(*row.Right);
      ASSERT_TRUE(db().InsertJson("trees", doc + "}"));
    }
  }

 protected:
  // Writes the history (saving the JSON of a's and b's first records) and
  // waits until it is signed.
  void WriteHistory(const History& h) {
    for (int i = 0; i < h.filler; ++i) {
      ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("f" + std::to_string(i), 1)).status, 201);
    }
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, 1)).status, 201);
    }
    for (const char* id : {"a", "b"}) {
      const HttpResponse r = Http("GET", std::string("/dsu/dataPoints/") + id);
      ASSERT_EQ(r.status, 200);
      std::ofstream(file(std::string(id) + "-first.json"), std::ios::binary) << r.body;
    }
    ASSERT_EQ(Http("PUT", "/dsu/dataPoints/a", {}, Point("a", 2, 0, R"({"v":2})")).status, 201);
    ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/b").status, 200);
    ASSERT_TRUE(WaitIntegrated());
    ASSERT_EQ(State().size, static_cast<int64_t>(h.size()));
    // The process has served the latest checkpoint.
    ASSERT_EQ(Http("GET", "/dsu/log/checkpoint").status, 200);
  }

  Ran Verify(const std::vector<std::string>& more, uint16_t port = kServicePort) {
    const std::string key = file("vkey");
    std::ofstream(key) << vkey_ << "\n";
    std::vector<std::string> args = {PM_VERIFY_BINARY, "log", "--key", key, "--url",
                                     "http://127.0.0.1:" + std::to_string(port), "--state",
                                     file("client-state-" + std::to_string(++clients_))};
    args.insert(args.end(), more.begin(), more.end());
    auto p = Subprocess::Spawn(args);
    if (!p) return {-1, "", ""};
    const auto status = p->WaitForExit(60s);
    return {status.value_or(-1), p->Stdout(), p->Stderr()};
  }

  // That the service stopped serving the log for `refusal`: its routes
  // answer 503 saying so, it wrote one line about it, its metrics show it.
  // s: a PmServer or a Subprocess.
  template <typename Process>
  void ExpectRefused(const Process& s, const std::string& route, const std::string& refusal,
                     uint16_t port = kServicePort, uint16_t metrics_port = kMetricsPort) {
    const HttpResponse r = Http("GET", route, {}, {}, port);
    EXPECT_EQ(r.status, 503) << route << ": " << r.body;
    EXPECT_NE(r.body.find(refusal), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("restored from an older backup or altered"), std::string::npos) << r.body;
    // From then on every log route refuses, with the same reason.
    const HttpResponse checkpoint = Http("GET", "/dsu/log/checkpoint", {}, {}, port);
    EXPECT_EQ(checkpoint.status, 503);
    EXPECT_NE(checkpoint.body.find(refusal), std::string::npos) << checkpoint.body;
    ASSERT_TRUE(s.WaitForStderr(refusal, 10s)) << s.Stderr();
    const std::vector<std::string> lines = Lines(s.Stderr());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.starts_with("change log: the log database ");
                            }),
              1)
        << s.Stderr();
    const HttpResponse metrics = Http("GET", "/metrics", {}, {}, metrics_port);
    EXPECT_EQ(MetricSample(metrics.body, "pm_log_rolled_back"), 1) << metrics.body;
  }

  int clients_ = 0;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {.name = "one hash inside the partial level-0 tile",
       .caught_by = "both",
       .tamper =
           [](TamperTest& t, const History& h) {
             const std::string path = tlog::TilePath(0, 0, static_cast<uint32_t>(h.size()));
             t.Db().SetTile(path, ChangedHash(t.Db().Tile(path), 1));
           },
       .route = "/dsu/log/proof?index=1&size=5",
       .refusal = "holds tiles whose inclusion proof of entry 1 in the tree of size 5 does not "
                  "lead to the root of its checkpoint",
       .verify = {"--id", "c"},
       .verify_says = "tile/entries/000.p/5"},
      {.name = "one hash inside a full level-0 tile, the level-1 tile above it left",
       .caught_by = "both",
       .filler = 256,
       .tamper =
           [](TamperTest& t, const History&) {
             const std::string path = tlog::TilePath(0, 0, tlog::kTileWidth);
             t.Db().SetTile(path, ChangedHash(t.Db().Tile(path), 9));
           },
       .route = "/dsu/log/proof?index=8&size=261",
       .refusal = "holds tiles whose inclusion proof of entry 8 in the tree of size 261 does not "
                  "lead to the root of its checkpoint",
       .verify = {"--id", "f8"},
       .verify_says = "tile/entries/000"},
      {.name = "one digit in an entry bundle",
       .caught_by = "pm-verify",
       .tamper =
           [](TamperTest& t, const History&) {
             const std::string path = tlog::EntriesPath(0, 5);
             t.Db().SetTile(path, Replaced(t.Db().Tile(path), "\"seq\":3,", "\"seq\":7,"));
           },
       .verify = {"--id", "a"},
       .verify_says = "tile/entries/000.p/5"},
      {.name = "an id changed inside a delete entry",
       .caught_by = "pm-verify",
       .tamper =
           [](TamperTest& t, const History&) {
             const std::string path = tlog::EntriesPath(0, 5);
             t.Db().SetTile(path, Replaced(t.Db().Tile(path), "\"kind\":\"delete\",\"id\":\"b\"",
                                           "\"kind\":\"delete\",\"id\":\"c\""));
           },
       // Read unchecked, the delete would be c's latest change.
       .verify = {"--id", "c"},
       .verify_says = "entry bundle tile/entries/000.p/5: entry 4 does not hash to its hash"},
      {.name = "state.checkpoint set back to an older one",
       .caught_by = "the service",
       .tamper = [](TamperTest& t,
                    const History&) { t.Db().SetStateCheckpoint(t.Db().OldestCheckpoint()); },
       .route = "/dsu/log/checkpoint",
       // The oldest stored is the empty log's, signed at the start.
       .refusal = "holds the checkpoint of size 0, older than the one of size 5 this process "
                  "served or signed",
       // A client that never saw the larger one is refused it all the same.
       .verify = {},
       .verify_says = "503"},
      {.name = "tree rows rewritten consistently, with a forged leaf",
       .caught_by = "the service (heads and proofs are the log's tree)",
       .tamper = [](TamperTest& t,
                    const History&) { t.RewriteTreeRows({{"a", 2}, {"forged", 999}}); },
       .verify = {},
       .verify_status = 0,
       .verify_says = "verified",
       .answers =
           [](TamperTest&) {
             const std::string forged = codec::HexEncode(LeafOf("forged", 999));
             // The hash query answers from the rows, as it always has.
             EXPECT_EQ(Http("GET", "/dsu/merkle/" + forged).status, 200);
             EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + forged).status, 404);
             const HttpResponse head = Http("GET", "/dsu/merkle_head");
             ASSERT_EQ(head.status, 200);
             // a and c, as the log leaves them, oldest _id first.
             const std::string root = codec::Base64Encode(TreeOf({{"a", 2}, {"c", 1}}).MerkleRoot());
             EXPECT_NE(head.body.find("\n2\n" + root + "\n"), std::string::npos) << head.body;
             EXPECT_EQ(Http("GET", "/dsu/merkle_proof/" + codec::HexEncode(LeafOf("c", 1))).status,
                       200);
           }},
      {.name = "a superseded record given to --record",
       .caught_by = "pm-verify (exit 3)",
       .tamper = [](TamperTest&, const History&) {},
       .verify = {"--id", "a", "--record", "a-first.json"},
       .verify_status = 3,
       .verify_says = "but that record is not current: it was superseded at entry 3"},
  };
  return rows;
}

TEST_P(TamperTest, IsCaught) {
  const Row& row = GetParam();
  const History h{row.filler};
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(h));
  row.tamper(*this, h);

  std::vector<std::string> args = row.verify;
  for (std::string& a : args) {
    if (a.ends_with(".json")) a = file(a);
  }
  const Ran v = Verify(args);
  EXPECT_EQ(v.status, row.verify_status) << v.out << v.err;
  EXPECT_NE((v.out + v.err).find(row.verify_says), std::string::npos) << v.out << v.err;
  if (row.answers) row.answers(*this);
  if (!row.route.empty()) {
    ExpectRefused(*s, row.route, row.refusal);
  } else {
    // pm-verify's alone: the service serves on.
    EXPECT_EQ(Http("GET", "/dsu/log/checkpoint").status, 200);
    EXPECT_EQ(s->Stderr().find("change log: the log database "), std::string::npos) << s->Stderr();
  }
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Audit, TamperTest, ::testing::ValuesIn(Rows()), RowName);

// pm-verify log --record takes the record as GET answers it: the current
// one is found and current, a deleted one found and named deleted.
TEST_F(TamperTest, ARecordAsTheServiceAnswersItIsFound) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(History{}));
  const HttpResponse a = Http("GET", "/dsu/dataPoints/a");
  ASSERT_EQ(a.status, 200);
  std::ofstream(file("a-now.json"), std::ios::binary) << a.body;
  const Ran current = Verify({"--id", "a", "--record", file("a-now.json")});
  EXPECT_EQ(current.status, 0) << current.out << current.err;
  EXPECT_NE(current.out.find("and holds entry 3: {\"v\":2,\"kind\":\"replace\",\"id\":\"a\""),
            std::string::npos)
      << current.out;
  const Ran deleted = Verify({"--id", "b", "--record", file("b-first.json")});
  EXPECT_EQ(deleted.status, 3) << deleted.out << deleted.err;
  EXPECT_NE(deleted.out.find("it was deleted at entry 4"), std::string::npos) << deleted.out;
}

// What "seen" is across processes: a process started after the checkpoint
// was set back knows the later one from its state folder's file.
TEST_F(TamperTest, ACheckpointSetBackIsRefusedByTheNextProcessOfTheStateFolder) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_NO_FATAL_FAILURE(WriteHistory(History{}));
  s.reset();  // killed
  Db().SetStateCheckpoint(Db().OldestCheckpoint());
  s = StartLogged();
  ASSERT_TRUE(s);
  ExpectRefused(*s, "/dsu/log/checkpoint",
                "holds the checkpoint of size 0, older than the one of size 5 this process "
                "served or signed");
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
  Db().SetStateCheckpoint(Db().OldestCheckpoint(), 0);
  // Heads are over the tree of the log as its routes serve it: the head
  // finds the set-back checkpoint first, and refuses as the log routes do.
  ExpectRefused(*other, "/dsu/merkle_head",
                "holds the checkpoint of size 0, older than the one of size 5 this process "
                "served or signed",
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
