// The change log's integration fixture, shared by the log's test binaries:
// a service with a signing key, a log database and a state folder of its
// own per test, direct reads of the log database, and the check that the
// log replays to the store (ExpectLogReplaysToStore), which reads entries by
// index, checkpoints, tiles and the store's documents.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/hex.h"
#include "db/connect.h"
#include "db/data_point_document.h"
#include "db/log_store.h"
#include "harness.h"
#include "log_collections.h"
#include "json/writer.h"
#include "merkle/sha256.h"
#include "note/ed25519.h"
#include "note/key_file.h"
#include "tlog/intent_mac.h"
#include "note/open.h"
#include "records/data_point.h"
#include "tlog/checkpoint.h"
#include "tlog/entry.h"
#include "tlog/memory_log.h"
#include "tlog/proof.h"
#include "tlog/tile.h"

namespace pm::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "log.test.example/pm";

inline std::string TempDir() {
  char tmpl[] = "/tmp/pm-log-test-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Direct access to any database of the server, one client per call.
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};

inline std::vector<db::Bson> FindAll(const std::string& uri, const std::string& database,
                              const char* collection, const char* opts_json = "{}") {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> c(
      mongoc_client_get_collection(client.get(), database.c_str(), collection));
  db::Bson filter;
  bson_error_t error;
  db::Bson opts(bson_new_from_json(reinterpret_cast<const uint8_t*>(opts_json), -1, &error));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(),
                                                             nullptr);
  std::vector<db::Bson> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(db::Bson::Copy(doc));
  if (mongoc_cursor_error(cursor, &error)) ADD_FAILURE() << "find " << collection << ": " << error.message;
  mongoc_cursor_destroy(cursor);
  return out;
}

inline void InsertAll(const std::string& uri, const std::string& database, const char* collection,
               const std::vector<db::Bson>& docs) {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> c(
      mongoc_client_get_collection(client.get(), database.c_str(), collection));
  for (const auto& d : docs) {
    bson_error_t error;
    EXPECT_TRUE(mongoc_collection_insert_one(c.get(), d.get(), nullptr, nullptr, &error))
        << error.message;
  }
}

// All of docs in one insert.
inline void InsertMany(const std::string& uri, const std::string& database, const char* collection,
                       const std::vector<db::Bson>& docs) {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  std::unique_ptr<mongoc_collection_t, CollectionDeleter> c(
      mongoc_client_get_collection(client.get(), database.c_str(), collection));
  // An array of pointers (bson_t is over-aligned, so no std::vector of them).
  auto all = std::make_unique<const bson_t*[]>(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) all[i] = docs[i].get();
  bson_error_t error;
  EXPECT_TRUE(mongoc_collection_insert_many(c.get(), all.get(), docs.size(), nullptr, nullptr, &error))
      << error.message;
}

inline void DropDatabase(const std::string& uri, const std::string& database) {
  std::unique_ptr<mongoc_client_t, ClientDeleter> client(mongoc_client_new(uri.c_str()));
  mongoc_database_t* d = mongoc_client_get_database(client.get(), database.c_str());
  bson_error_t error;
  EXPECT_TRUE(mongoc_database_drop_with_opts(d, nullptr, &error)) << error.message;
  mongoc_database_destroy(d);
}

inline int64_t IntegerField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it)
                                                                           : -1;
}

inline std::string TextField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// One request that may meet a killed server: the status, or 0 when there
// was no complete answer (no failure recorded, unlike Http()).
inline int TryHttp(std::string_view method, const std::string& target, std::string_view body,
            uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\n" +
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + std::string(body);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
      if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::atoi(answer.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

inline std::string Digest(std::string_view text) { return codec::HexEncode(merkle::Sha256(text)); }

// The record digest of version 2 entries: over the record's canonical bytes.
inline std::string CanonicalDigest(const records::DataPoint& dp) {
  auto bytes = db::CanonicalRecord(dp);
  EXPECT_TRUE(bytes);
  return bytes ? Digest(*bytes) : "";
}

// The same, of a record as the read routes answer it.
inline std::string CanonicalDigest(std::string_view json) {
  auto dp = records::BindDataPoint(json);
  EXPECT_TRUE(dp) << json;
  return dp ? CanonicalDigest(*dp) : "";
}

// The text a signed note signs.
inline std::string NoteText(std::string_view note) {
  return std::string(note.substr(0, note.find("\n\n") + 1));
}

// Header id -> digests of its stored records (a header id may be stored
// more than once).
using Records = std::map<std::string, std::multiset<std::string>>;

// The store's records as read by a server in zone tz ("" for the test's
// own): the zone moves the instant's offset, never the digest.
inline Records StoreRecords(MongoDirect& db, const std::string& tz) {
  const char* own = std::getenv("TZ");
  const std::string own_zone = own != nullptr ? own : "";
  if (!tz.empty()) ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  Records out;
  for (const auto& doc : db.Find("dataPoints")) {
    const records::DataPoint dp = db::DataPointFromDocument(doc.get());
    out[dp.Header.ID].insert(CanonicalDigest(dp));
  }
  if (own != nullptr) {
    ::setenv("TZ", own_zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return out;
}

struct LogState {
  int64_t size = -1;
  int64_t next_seq = -1;
  std::string checkpoint;
};

class LogTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = TempDir();
    key_path_ = dir_ + "/signing.key";
    auto vkey = note::CreateKeyFile(key_path_, kOrigin);
    ASSERT_TRUE(vkey.has_value()) << vkey.error().message;
    vkey_ = *vkey;
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void SetUp() override {
    ServiceTest::SetUp();
    StopService();
    static int n = 0;
    log_db_ = "pm_log_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    state_dir_ = TempDir();
  }

  EnvList LogEnv(EnvList more = {}) const {
    EnvList env{{"PM_SIGNING_KEY", key_path_}, {"PM_LOG_DATABASE", log_db_},
                {"PM_STATE_DIR", state_dir_}};
    for (auto& kv : more) env.push_back(std::move(kv));
    return env;
  }

  std::unique_ptr<PmServer> StartLogged(EnvList more = {}) {
    return PmServer::Start(MongoUri(), LogEnv(std::move(more)));
  }

  LogState State() const {
    LogState s;
    for (const auto& d : FindAll(MongoUri(), log_db_, "state")) {
      s.size = IntegerField(d.get(), "size");
      s.next_seq = IntegerField(d.get(), "next_seq");
      s.checkpoint = TextField(d.get(), "checkpoint");
    }
    return s;
  }

  int64_t LastSeq() const {
    int64_t last = 0;
    for (const auto& d : AllIntents(MongoUri(), log_db_)) {
      last = std::max(last, IntegerField(d.get(), "_id"));
    }
    return last;
  }

  // Gives an intent stored by hand the MAC the service's writers give it
  // (with the service's signing key), as a process of the service would
  // have written it.
  static void SealAsTheService(db::LogIntent& in) {
    auto signer = note::ReadKeyFile(key_path_);
    ASSERT_TRUE(signer) << signer.error().message;
    in.mac = tlog::IntentMac::Derive(*signer).value().OfIntent(in);
  }

  // Waits until every intent taken so far is walked and signed for.
  // The wait ends as soon as the log has caught up; its bound is only for a
  // log that never does. It is wide because a pass's cost grows with the log:
  // on two shared cores under the sanitizers, the outage test's catch-up
  // once took longer than 60 s.
  bool WaitIntegrated(std::chrono::seconds timeout = 240s) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const LogState s = State();
      if (s.next_seq > LastSeq() && !s.checkpoint.empty() &&
          tlog::ParseCheckpoint(NoteText(s.checkpoint)).value_or(tlog::Checkpoint{}).size ==
              static_cast<uint64_t>(s.size)) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    int64_t index = 0;
    for (const auto& d : FindAll(MongoUri(), log_db_, "entries", R"({"sort":{"_id":1}})")) {
      EXPECT_EQ(IntegerField(d.get(), "_id"), index) << "a gap or a duplicate index";
      ++index;
      out.push_back(TextField(d.get(), "text"));
    }
    return out;
  }

  // Replaying the log gives the store (create and baseline add the after
  // record to its id, replace swaps before for after, moving it to "to" when named,
  // delete removes before, drop empties the store, a void names no id and
  // replays as nothing); every sequence number from 1 on takes one index,
  // so entry i is the change numbered i + 1; every checkpoint is signed,
  // matches the entries and is consistent with every earlier one.
  void ExpectLogReplaysToStore(const std::string& server_zone = "") {
    ASSERT_TRUE(WaitIntegrated()) << "the log did not catch up";
    const std::vector<std::string> entries = Entries();
    EXPECT_EQ(static_cast<int64_t>(entries.size()), State().size);
    Records replayed;
    uint64_t last_seq = 0;
    for (const std::string& text : entries) {
      auto e = tlog::ParseEntry(text);
      ASSERT_TRUE(e) << text << ": " << e.error().message;
      EXPECT_EQ(e->seq, last_seq + 1) << "a number without its entry before " << text;
      last_seq = e->seq;
      const std::string id = e->id.value_or("");
      auto take = [&](const std::optional<tlog::Hash>& before) {
        ASSERT_TRUE(before) << text;
        auto& digests = replayed[id];
        auto it = digests.find(codec::HexEncode(*before));
        ASSERT_NE(it, digests.end()) << "the record replaced or deleted was not there: " << text;
        digests.erase(it);
        if (digests.empty()) replayed.erase(id);
      };
      switch (e->kind) {
        case tlog::EntryKind::kCreate:
        case tlog::EntryKind::kBaseline:  // a record the store held when the log started
          ASSERT_TRUE(e->after) << text;
          replayed[id].insert(codec::HexEncode(*e->after));
          break;
        case tlog::EntryKind::kReplace:
          take(e->before);
          ASSERT_TRUE(e->after) << text;
          // A record moved to another header id is that id's from now on.
          replayed[e->to.value_or(id)].insert(codec::HexEncode(*e->after));
          break;
        case tlog::EntryKind::kDelete:
          take(e->before);
          break;
        case tlog::EntryKind::kDrop:
          replayed.clear();
          break;
        case tlog::EntryKind::kVoid:
          // A number that took no change; one naming an id would stand for
          // an entry published before its write.
          EXPECT_FALSE(e->id) << text;
          break;
        case tlog::EntryKind::kHead:  // nobody's change
          EXPECT_FALSE(e->id) << text;
          break;
      }
    }
    EXPECT_EQ(replayed, StoreRecords(db(), server_zone));

    tlog::MemoryLog log;
    ASSERT_TRUE(log.Append(entries));
    // The stored tiles and bundles are those of the entries at the latest
    // size, and of partial ones only the latest size's are kept.
    // The pass that moved the state drops the superseded partial tiles just
    // after: read again until they are gone (or 30 s have passed).
    const auto read_tiles = [&](std::map<std::string, std::string>& stored_tiles) {
      std::vector<db::Bson> docs = FindAll(MongoUri(), log_db_, "tiles");
      for (db::Bson& d : FindAll(MongoUri(), log_db_, "partial_tiles")) {
        const std::string path = TextField(d.get(), "_id");
        EXPECT_NE(path.find(".p/"), std::string::npos) << "a full tile among the partial ones: " << path;
        docs.push_back(std::move(d));
      }
      for (const auto& d : docs) {
        bson_iter_t it;
        ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "data") && BSON_ITER_HOLDS_BINARY(&it));
        bson_subtype_t subtype;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_binary(&it, &subtype, &len, &data);
        stored_tiles[TextField(d.get(), "_id")] = std::string(reinterpret_cast<const char*>(data), len);
      }
    };
    // What the entries make: every full-width and the latest partial tile
    // and bundle of level 0, and the right edge of the levels above.
    std::map<std::string, std::string> wanted;
    const uint64_t n = log.size();
    for (uint64_t index = 0; index * tlog::kTileWidth < n; ++index) {
      const auto width = static_cast<uint32_t>(std::min<uint64_t>(tlog::kTileWidth, n - index * tlog::kTileWidth));
      for (const bool bundle : {false, true}) {
        const std::string path = bundle ? tlog::EntriesPath(index, width) : tlog::TilePath(0, index, width);
        auto want = bundle ? log.ReadEntryBundle(index, width) : log.ReadTile(0, index, width);
        ASSERT_TRUE(want) << path;
        wanted[path] = *want;
      }
    }
    for (int level = 1; tlog::LevelWidth(level, n) > 0; ++level) {
      const uint32_t width = tlog::PartialTileWidth(level, n);
      if (width == 0) continue;
      const uint64_t index = tlog::LevelWidth(level, n) / tlog::kTileWidth;
      const std::string path = tlog::TilePath(level, index, width);
      auto want = log.ReadTile(level, index, width);
      ASSERT_TRUE(want) << path;
      wanted[path] = *want;
    }
    const auto superseded = [&](const std::map<std::string, std::string>& stored) {
      std::vector<std::string> paths;
      for (const auto& [path, bytes] : stored) {
        if (path.find(".p/") != std::string::npos && !wanted.contains(path)) paths.push_back(path);
      }
      return paths;
    };
    std::map<std::string, std::string> stored_tiles;
    read_tiles(stored_tiles);
    for (const auto until = Clock::now() + 30s; !superseded(stored_tiles).empty() && Clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      stored_tiles.clear();
      read_tiles(stored_tiles);
    }
    for (const auto& [path, bytes] : wanted) EXPECT_EQ(stored_tiles[path], bytes) << path;
    for (const std::string& path : superseded(stored_tiles)) {
      ADD_FAILURE() << "a superseded partial tile stays: " << path;
    }
    auto verifier = note::Verifier::Parse(vkey_);
    ASSERT_TRUE(verifier);
    std::vector<tlog::Checkpoint> signed_checkpoints;
    for (const auto& d : FindAll(MongoUri(), log_db_, "checkpoints", R"({"sort":{"_id":1}})")) {
      auto text = note::OpenNote(TextField(d.get(), "note"), *verifier);
      ASSERT_TRUE(text) << text.error().message;
      auto cp = tlog::ParseCheckpoint(*text);
      ASSERT_TRUE(cp) << *text;
      EXPECT_EQ(cp->origin, kOrigin);
      signed_checkpoints.push_back(*cp);
    }
    ASSERT_FALSE(signed_checkpoints.empty());
    tlog::TileHashReader hashes(log, log.size());
    for (size_t later = 0; later < signed_checkpoints.size(); ++later) {
      const tlog::Checkpoint& b = signed_checkpoints[later];
      ASSERT_LE(b.size, log.size());
      auto root = tlog::TreeRoot(b.size, hashes);
      ASSERT_TRUE(root);
      EXPECT_EQ(*root, b.root) << "checkpoint of size " << b.size;
      for (size_t earlier = 0; earlier < later; ++earlier) {
        const tlog::Checkpoint& a = signed_checkpoints[earlier];
        auto proof = tlog::ConsistencyProof(a.size, b.size, hashes);
        ASSERT_TRUE(proof);
        EXPECT_TRUE(tlog::VerifyConsistency(a.size, b.size, a.root, b.root, *proof))
            << a.size << " -> " << b.size;
      }
    }
  }

  inline static std::string dir_;
  inline static std::string key_path_;
  inline static std::string vkey_;
  std::string log_db_;
  std::string state_dir_;
};

inline std::string Point(std::string_view id, int64_t seq, int64_t mark = 0, std::string_view body = "null") {
  return R"({"header":{"id":")" + std::string(id) +
         R"(","creation_date_time":"2021-03-04T05:06:07+02:00","additional_properties":{"sequence_id":)" +
         std::to_string(seq) + R"(,"delete":)" + std::to_string(mark) + R"(}},"body":)" +
         std::string(body) + "}";
}

// An intent as the service's writers store a create that succeeded (done:
// its token is held by no lock), but without the MAC they give theirs: what
// a writer of the log database who is not the service can store.
inline db::LogIntent UnsignedCreateIntent(int64_t seq) {
  db::LogIntent forged;
  forged.seq = seq;
  forged.kind = "create";
  forged.id = "forged";
  forged.oid = std::string(24, 'a');
  forged.version = 2;
  forged.after = std::string(64, 'b');
  forged.leaf = std::string(64, 'c');
  forged.created = 1'800'000'000'000;
  forged.time = "2027-01-02T03:04:05Z";
  forged.holder = "someone";
  forged.lock = "create:" + forged.oid;
  forged.token = "released";
  forged.state = "pending";
  return forged;
}

inline std::vector<tlog::LogEntry> ParsedEntries(const std::vector<std::string>& texts) {
  std::vector<tlog::LogEntry> out;
  for (const auto& t : texts) {
    auto e = tlog::ParseEntry(t);
    EXPECT_TRUE(e) << t;
    if (e) out.push_back(*e);
  }
  return out;
}

}  // namespace pm::testing
