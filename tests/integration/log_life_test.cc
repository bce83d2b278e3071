// The change log across the life of its processes: a clean stop gives the
// lease and the process up at once, a new process compares the log with its
// state file before it serves, a killed process's ids are writable again as
// soon as a new process of its state folder starts, an idle process that
// does not integrate costs at most a database call a second, and without a
// signing key no log runs: a log started over a store records it first, and
// with the log off no write is taken over a log database that holds a log.
#include <signal.h>
#include <sys/types.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <set>
#include <tuple>
#include <vector>

#include "base/names.h"
#include "db/data_point_document.h"
#include "db/mongo.h"
#include "note/cosignature.h"
#include "note/ed25519.h"
#include "records/data_point.h"

#include "log_fixture.h"
#include "replacing_writers.h"

namespace pm::testing {
namespace {

const std::vector<std::string> kLogCollections = {"processes", "locks",       "intents",
                                                  "settles",   "entries",     "tiles",
                                                  "checkpoints", "state",     "lease"};

// The collections above and every other the log database holds (the
// intents' collections of consecutive numbers among them).
std::vector<std::string> LogCollections(const std::string& uri, const std::string& database) {
  std::set<std::string> all(kLogCollections.begin(), kLogCollections.end());
  for (std::string& name : CollectionNames(uri, database)) all.insert(std::move(name));
  return {all.begin(), all.end()};
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t DateField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_DATE_TIME(&it)
             ? bson_iter_date_time(&it)
             : -1;
}

// The files of a folder, by name.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// Every database call the process has made, from its metrics.
int64_t DbCalls(uint16_t metrics_port) {
  const auto r = Http("GET", "/metrics", {}, {}, metrics_port);
  EXPECT_EQ(r.status, 200);
  int64_t calls = 0;
  for (const std::string& line : Lines(r.body)) {
    if (!line.starts_with("pm_db_calls_total{")) continue;
    calls += std::atoll(line.c_str() + line.rfind(' ') + 1);
  }
  return calls;
}

class LogLifeTest : public LogTest {
 protected:
  // The size of the checkpoint the log database holds, -1 before one.
  int64_t SignedSize() const {
    const LogState s = State();
    if (s.checkpoint.empty()) return -1;
    return static_cast<int64_t>(
        tlog::ParseCheckpoint(NoteText(s.checkpoint)).value_or(tlog::Checkpoint{}).size);
  }
};

// A process stopped by SIGTERM leaves no lease and no heartbeat behind, so
// the next process integrates at once: before the old lease would have
// lapsed, which it could not wait out otherwise.
TEST_F(LogLifeTest, ACleanStopGivesTheLeaseUpAndTheNextProcessIntegratesAtOnce) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  const auto leases = FindAll(MongoUri(), log_db_, "lease");
  ASSERT_EQ(leases.size(), 1u);
  const int64_t lease_lapses = DateField(leases[0].get(), "expires");
  s->Signal(SIGTERM);
  ASSERT_EQ(s->WaitForExit(30s), 0) << s->Stderr();
  EXPECT_TRUE(FindAll(MongoUri(), log_db_, "lease").empty());
  EXPECT_TRUE(FindAll(MongoUri(), log_db_, "processes").empty());
  EXPECT_TRUE(FindAll(MongoUri(), log_db_, "locks").empty());
  s.reset();

  s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("b", 1)).status, 201);
  while (SignedSize() != 2 && NowMs() < lease_lapses) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(SignedSize(), 2) << "not integrated before the old lease lapsed";
  ExpectLogReplaysToStore();
}

// A new process over a rolled-back log database (its state file is ahead)
// refuses the log from its first answer on: the log routes answer 503 and
// the head names no log size, even while the old process's lease stands.
TEST_F(LogLifeTest, ANewProcessRefusesARolledBackLogFromItsFirstAnswer) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  std::map<std::string, std::vector<db::Bson>> backup;
  for (const std::string& c : LogCollections(MongoUri(), log_db_)) backup[c] = FindAll(MongoUri(), log_db_, c.c_str());
  for (const char* id : {"b", "c"}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, 1)).status, 201);
  }
  ASSERT_TRUE(WaitIntegrated());
  // The state file is written just after the database's checkpoint.
  const auto deadline = Clock::now() + 10s;
  auto file_size = [&] {
    std::ifstream in(state_dir_ + "/log-checkpoint");
    std::string origin, size;
    std::getline(in, origin);
    std::getline(in, size);
    return size;
  };
  while (file_size() != "3" && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(file_size(), "3");
  s->Signal(SIGTERM);
  ASSERT_EQ(s->WaitForExit(30s), 0) << s->Stderr();
  s.reset();
  // Restored with the lease the old process held then.
  DropDatabase(MongoUri(), log_db_);
  for (const auto& [c, docs] : backup) InsertAll(MongoUri(), log_db_, c.c_str(), docs);

  s = StartLogged();
  ASSERT_TRUE(s);
  const auto checkpoint = Http("GET", "/dsu/log/checkpoint");
  EXPECT_EQ(checkpoint.status, 503) << checkpoint.body;
  EXPECT_TRUE(checkpoint.body.starts_with("\"the log database " + log_db_)) << checkpoint.body;
  // Heads are over the log's tree: none is signed over a log not served.
  const auto head = Http("GET", "/dsu/merkle_head");
  EXPECT_EQ(head.status, 503);
  EXPECT_TRUE(head.body.starts_with("\"the log database " + log_db_)) << head.body;
  EXPECT_TRUE(s->WaitForStderr("Restore the latest backup of " + log_db_, 10s)) << s->Stderr();
}

// A process killed mid-writes leaves locks whose heartbeat says alive for
// up to 15 s more; a new process of its state folder knows at its start
// that it is dead, and every id is writable before that heartbeat lapses.
TEST_F(LogLifeTest, IdsAKilledProcessHadInFlightAreWritableOnceTheNextProcessOfItsFolderStarts) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  constexpr int kIds = 8;
  ReplacingWriters writers("k", kIds);
  ASSERT_TRUE(writers.Start());
  std::this_thread::sleep_for(1500ms);
  s->Kill();
  const auto killed = Clock::now();
  writers.Stop();
  s.reset();
  const auto processes = FindAll(MongoUri(), log_db_, "processes");
  ASSERT_EQ(processes.size(), 1u);
  const int64_t heartbeat_lapses = DateField(processes[0].get(), "expires");
  const std::string dead = TextField(processes[0].get(), "_id");
  ASSERT_FALSE(FindAll(MongoUri(), log_db_, "locks").empty()) << "no change was in flight";

  s = StartLogged();
  ASSERT_TRUE(s);
  // Its start has given up what the dead process held: its locks are gone,
  // each after the intents under it were settled.
  for (const auto& process : FindAll(MongoUri(), log_db_, "processes")) {
    EXPECT_NE(TextField(process.get(), "_id"), dead);
  }
  for (const auto& lock : FindAll(MongoUri(), log_db_, "locks")) {
    EXPECT_NE(TextField(lock.get(), "holder"), dead) << ToJson(lock.get());
  }
  for (int i = 0; i < kIds; ++i) EXPECT_EQ(writers.Replace(i, 1000), 201) << writers.Id(i);
  std::printf("every id written again %lld ms after the kill\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed)
                      .count()));
  EXPECT_LT(NowMs(), heartbeat_lapses) << "the ids waited for the dead process's heartbeat";
  ExpectLogReplaysToStore();
}

// Idle, a process that does not hold the lease makes at most one database
// call a second, its heartbeat and the lease's poll included.
TEST_F(LogLifeTest, AnIdleProcessWithoutTheLeaseMakesAtMostOneDatabaseCallASecond) {
  auto holder = StartLogged();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitIntegrated());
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
  std::this_thread::sleep_for(2s);
  const auto leases = FindAll(MongoUri(), log_db_, "lease");
  ASSERT_EQ(leases.size(), 1u);
  ASSERT_NE(TextField(leases[0].get(), "holder"), "") << "no lease";
  constexpr int64_t kSpanSeconds = 20;
  const int64_t before = DbCalls(kOtherMetrics);
  const int64_t holder_before = DbCalls(kMetricsPort);
  std::this_thread::sleep_for(std::chrono::seconds(kSpanSeconds));
  const int64_t calls = DbCalls(kOtherMetrics) - before;
  const int64_t holder_calls = DbCalls(kMetricsPort) - holder_before;
  std::printf("idle over %lld s: %lld database calls without the lease, %lld with it\n",
              static_cast<long long>(kSpanSeconds), static_cast<long long>(calls),
              static_cast<long long>(holder_calls));
  EXPECT_GT(calls, 0) << "the process made no heartbeat";
  EXPECT_LE(calls, kSpanSeconds);
}

// Without a signing key nothing could read the log: none runs, and neither
// the log database nor the state folder is written, unless PM_CHANGE_LOG=on.
// A log started over the store that process wrote records that store first,
// so that replaying it gives the store, later changes included.
TEST_F(LogLifeTest, NoLogRunsWithoutAKeyUnlessAskedAndOneStartedOverAStoreRecordsItFirst) {
  EnvList no_key = LogEnv();
  no_key.erase(no_key.begin());  // PM_SIGNING_KEY
  ASSERT_EQ(no_key.size(), 2u);
  auto s = PmServer::Start(MongoUri(), no_key);
  ASSERT_TRUE(s);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point(id, 1)).status, 201);
  }
  EXPECT_EQ(Http("GET", "/dsu/log/checkpoint").status, 503);
  s.reset();
  for (const std::string& c : LogCollections(MongoUri(), log_db_)) {
    EXPECT_TRUE(FindAll(MongoUri(), log_db_, c.c_str()).empty()) << c;
  }
  EXPECT_EQ(FilesIn(state_dir_), std::vector<std::string>{});

  // With a key, over that store: its points are the log's first entries.
  s = StartLogged();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->WaitForStderr("change log: the store's 3 data points are recorded as the log's "
                               "baseline\n",
                               10s))
      << s->Stderr();
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/a", {}, Point("a", 2)).status, 201);
  ASSERT_EQ(Http("DELETE", "/dsu/dataPoints/b").status, 200);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("d", 1)).status, 201);
  ExpectLogReplaysToStore();
  std::vector<std::string> kinds;
  for (const tlog::LogEntry& e : ParsedEntries(Entries())) {
    kinds.push_back(std::string(tlog::EntryKindName(e.kind)) + " " + e.id.value_or(""));
  }
  std::sort(kinds.begin(), kinds.begin() + std::min<size_t>(3, kinds.size()));  // the store's order
  EXPECT_EQ(kinds, (std::vector<std::string>{"baseline a", "baseline b", "baseline c", "replace a",
                                             "delete b", "create d"}));
  s.reset();

  // Over an empty store, PM_CHANGE_LOG=on runs the log without a key: it is
  // written, and its routes say why nobody can read it.
  ASSERT_TRUE(db().DropDatabase());
  DropDatabase(MongoUri(), log_db_);
  // A new log on purpose: its database and both files of the old one go.
  std::remove((state_dir_ + "/log-checkpoint").c_str());
  std::remove((state_dir_ + "/log-mac-from").c_str());
  no_key.emplace_back("PM_CHANGE_LOG", "on");
  s = PmServer::Start(MongoUri(), no_key);
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  const auto cp = Http("GET", "/dsu/log/checkpoint");
  EXPECT_EQ(cp.status, 503);
  EXPECT_EQ(cp.body, "\"signing is not configured (PM_SIGNING_KEY)\"");
  const auto until = Clock::now() + 30s;
  while (State().size != 1 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(State().size, 1);
  s.reset();

  // Any other value is refused.
  s = PmServer::Start(MongoUri(), LogEnv({{"PM_CHANGE_LOG", "yes"}}), false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WaitForExit(30s), 1);
  EXPECT_EQ(Lines(s->Stderr()).back(), "cannot use PM_CHANGE_LOG yes: it is on, off or unset");
}

// A process with the log off over a log database that holds a log would
// make changes no entry records: it says so at its start, answers every
// write 503 with the reason and changes nothing; reads go on, and the log
// still replays to the store once a process with the log writes again.
TEST_F(LogLifeTest, WritesWithTheLogOffOverALogAreRefusedAndReadsServed) {
  auto s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, Point("a", 1)).status, 201);
  ASSERT_TRUE(WaitIntegrated());
  s.reset();
  const size_t entries = Entries().size();

  EnvList no_key = LogEnv();
  no_key.erase(no_key.begin());  // PM_SIGNING_KEY
  const struct {
    const char* name;
    EnvList env;
    std::string why;
  } off[] = {
      {"no key", no_key, "no PM_SIGNING_KEY"},
      {"PM_CHANGE_LOG=off", LogEnv({{"PM_CHANGE_LOG", "off"}}), "PM_CHANGE_LOG=off"},
  };
  for (const auto& c : off) {
    SCOPED_TRACE(c.name);
    s = PmServer::Start(MongoUri(), c.env);
    ASSERT_TRUE(s);
    const std::string reason = "writes are refused: the change log is off (" + c.why +
                               ") while the log database " + log_db_ +
                               " holds a log, which no change made now would be in";
    const std::vector<std::string> lines = Lines(s->Stderr());
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "change log: " + reason + "; reads are served. Run with the log on to write."),
              1)
        << s->Stderr();
    for (const auto& [method, target, body] : std::vector<std::tuple<const char*, const char*, std::string>>{
             {"POST", "/dsu/dataPoints", Point("b", 1)},
             {"PUT", "/dsu/dataPoints/a", Point("a", 2)},
             {"DELETE", "/dsu/dataPoints/a", ""}}) {
      const auto r = Http(method, target, {}, body);
      EXPECT_EQ(r.status, 503) << method;
      EXPECT_EQ(r.body, "\"" + reason + "\"") << method;
    }
    EXPECT_EQ(Http("GET", "/dsu/dataPoints/a").status, 200);
    EXPECT_EQ(Http("GET", "/dsu/count").body, "1");
    s.reset();
  }
  EXPECT_EQ(Entries().size(), entries);

  s = StartLogged();
  ASSERT_TRUE(s);
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/a", {}, Point("a", 2)).status, 201);
  ExpectLogReplaysToStore();
}

// A process killed while it records the baseline leaves its intents pending
// under the baseline's lock; the next process of its state folder voids
// them and records the whole store again before it serves.
TEST_F(LogLifeTest, ABaselineCutShortByAKillIsRecordedAgainByTheNextStart) {
  constexpr int kPoints = 5000;
  std::vector<db::Bson> docs;
  docs.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    auto dp = records::BindDataPoint(Point("k" + std::to_string(i), i));
    ASSERT_TRUE(dp);
    dp->ID = db::NewObjectId();
    dp->Header.UserID = std::string(kActingUser);
    auto doc = db::ToDocument(*dp);
    ASSERT_TRUE(doc);
    docs.push_back(std::move(*doc));
  }
  InsertMany(MongoUri(), "pm", "dataPoints", docs);
  ASSERT_EQ(db().Count("dataPoints"), kPoints);

  auto s = PmServer::Start(MongoUri(), LogEnv(), false);
  ASSERT_TRUE(s);
  const auto deadline = Clock::now() + 60s;
  while (AllIntents(MongoUri(), log_db_).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  s->Kill();
  s.reset();
  const auto locks = FindAll(MongoUri(), log_db_, "locks");
  ASSERT_TRUE(std::any_of(locks.begin(), locks.end(),
                          [](const db::Bson& l) { return TextField(l.get(), "_id") == "baseline"; }))
      << "the baseline was over before the kill";
  const size_t cut_at = AllIntents(MongoUri(), log_db_).size();
  ASSERT_GT(cut_at, 0u);
  ASSERT_LT(cut_at, static_cast<size_t>(kPoints));

  s = StartLogged();
  ASSERT_TRUE(s);
  EXPECT_NE(s->Stderr().find(" left unfinished is voided and recorded again\n"), std::string::npos)
      << s->Stderr();
  ASSERT_EQ(Http("PUT", "/dsu/dataPoints/k0", {}, Point("k0", 1, 0, R"({"v":2})")).status, 201);
  ExpectLogReplaysToStore();
  size_t voids = 0, baselines = 0;
  for (const tlog::LogEntry& e : ParsedEntries(Entries())) {
    if (e.kind == tlog::EntryKind::kVoid) {
      EXPECT_EQ(baselines, 0u) << "a void after the baseline began";
      ++voids;
    } else if (e.kind == tlog::EntryKind::kBaseline) {
      ++baselines;
    }
  }
  // A claim in flight at the kill may have landed after the count.
  EXPECT_GE(voids, cut_at);
  EXPECT_EQ(baselines, static_cast<size_t>(kPoints));
}

// A witness list that cannot be used stops the start, with one line: a
// service told to have its checkpoints witnessed never serves without.
TEST_F(LogLifeTest, AnUnusableWitnessListStopsTheStart) {
  const std::string bad = state_dir_ + "-witnesses";
  std::ofstream(bad) << "quorum 1\nmax-age 1h\n";  // no witness
  const std::string good = state_dir_ + "-witnesses-good";
  const auto witness = note::Signer::Parse(note::GeneratePrivateKey("witness.test/w1").value()).value();
  std::ofstream(good) << "witness " << witness.MakeVerifier(note::kCosignatureV1).value().String()
                      << " http://127.0.0.1:9\nquorum 1\nmax-age 1h\n";
  const struct {
    const char* name;
    EnvList env;
    std::string line;
  } cases[] = {
      {"no such file", LogEnv({{"PM_WITNESSES", bad + "-none"}}),
       "cannot use PM_WITNESSES " + bad + "-none: "},
      {"no witness listed", LogEnv({{"PM_WITNESSES", bad}}), "cannot use PM_WITNESSES " + bad + ": "},
      {"no change log", LogEnv({{"PM_WITNESSES", good}, {"PM_CHANGE_LOG", "off"}}),
       "cannot use PM_WITNESSES " + good + ": it needs the change log and PM_SIGNING_KEY"},
  };
  for (const auto& c : cases) {
    auto s = PmServer::Start(MongoUri(), c.env, false);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->WaitForExit(30s), 1) << c.name;
    const std::vector<std::string> lines = Lines(s->Stderr());
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.line)) << c.name << ": " << lines.back();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("PM_WITNESSES") != std::string::npos; }),
              1)
        << c.name;
  }
  std::remove(bad.c_str());
  std::remove(good.c_str());
}

}  // namespace
}  // namespace pm::testing
