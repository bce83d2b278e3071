// The tamper tests' fixture: writes into the log database behind the
// service's back (Tamperer), the history every test starts from, the rows
// of the audit's table, and the test class with its checks.
#pragma once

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
inline std::string Replaced(std::string bytes, const std::string& from, const std::string& to) {
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(from.size(), to.size());
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// bytes with one bit of hash `index` flipped.
inline std::string ChangedHash(std::string bytes, uint64_t index) {
  EXPECT_LT(index * tlog::kHashSize, bytes.size());
  if (index * tlog::kHashSize < bytes.size()) bytes[index * tlog::kHashSize + 5] ^= 0x01;
  return bytes;
}

// The tree over these (id, sequence number) leaves in this order, and one
// leaf's hash.
inline merkle::MerkleTree TreeOf(const std::vector<std::pair<std::string, int64_t>>& leaves) {
  std::vector<merkle::Content> cs;
  for (const auto& [id, seq] : leaves) cs.emplace_back(merkle::M_DataPoint{merkle::Header2{id, {seq}}});
  output::CaptureSink sink;
  output::LineBatch out(sink);
  return merkle::NewTree(std::move(cs), out).value();
}
inline merkle::Hash LeafOf(const std::string& id, int64_t seq) {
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

// The size a checkpoint note states (its second line).
inline std::string SizeOf(const std::string& note) {
  const size_t first = note.find('\n');
  const size_t second = note.find('\n', first + 1);
  return first == std::string::npos || second == std::string::npos
             ? ""
             : note.substr(first + 1, second - first - 1);
}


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

 // An intent stored straight into the log database as the service's
  // writers store a create that succeeded, but without their MAC, then a
  // change of the service's own after it, published.
  void ForgeIntent() {
    auto handle = db::InitMGO(MongoUri(), "pm_tamper_unused");
    ASSERT_TRUE(handle) << handle.error().message;
    const db::LogStore store(**handle, log_db_);
    db::LogIntent forged = UnsignedCreateIntent(State().next_seq);
    ASSERT_TRUE(store.InsertIntent(forged));
    forged_seq_ = static_cast<uint64_t>(forged.seq);
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("after", 1)).status, 201);
    ASSERT_TRUE(WaitIntegrated());
  }

  // The forged intent's number is a void entry, nobody's change, and the
  // service counted it.
  void ExpectForgedIntentVoid() {
    bool seen = false;
    for (const tlog::LogEntry& e : ParsedEntries(Entries())) {
      EXPECT_NE(e.id, std::optional<std::string>("forged"));
      if (e.seq == forged_seq_) {
        seen = true;
        EXPECT_EQ(e.kind, tlog::EntryKind::kVoid);
      }
    }
    EXPECT_TRUE(seen) << "no entry for the forged intent's number " << forged_seq_;
    const HttpResponse metrics = Http("GET", "/metrics", {}, {}, kMetricsPort);
    EXPECT_EQ(MetricSample(metrics.body, "pm_log_unauthenticated_total"), 1) << metrics.body;
    EXPECT_EQ(Http("GET", "/dsu/dataPoints/forged").status, 404);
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
  uint64_t forged_seq_ = 0;
};


inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

}  // namespace pm::testing
