// The world a row of the failure table runs in (failure_table_test.cc):
// one in-memory store, a clock that moves when told, and the processes of
// the service on them, each with its change log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memory_store.h"
#include "note/ed25519.h"
#include "output/line_sink.h"
#include "records/data_point.h"
#include "tlog/change_log.h"
#include "tlog/entry.h"

namespace pm::tlog::testing {

using namespace std::chrono_literals;

inline records::DataPoint Point(const std::string& id, int value = 1) {
  const std::string body = R"({"header":{"id":")" + id +
                           R"(","creation_date_time":"2020-01-01T00:00:00Z","schema_id":)"
                           R"({"namespace":"omh","name":"step-count",)"
                           R"("version":{"major":1,"minor":0}}},)"
                           R"("body":{"value":)" +
                           std::to_string(value) + "}}";
  auto dp = records::BindDataPoint(body);
  EXPECT_TRUE(dp) << dp.error().message;
  return dp ? *dp : records::DataPoint{};
}

inline FaultRule Hit(Call call, Fault fault, std::string process) {
  return FaultRule{.call = call, .fault = fault, .process = std::move(process)};
}

// A change's outcome without its covering number.
inline Status Plain(const Result<db::Written>& written) {
  if (!written) return std::unexpected(written.error());
  return {};
}

// One process of the service: its view of the store and its log.
struct Process {
  std::string name;
  MemoryStore store;
  output::CaptureSink err;
  std::unique_ptr<ChangeLog> log;

  Process(MemoryDatabase& db, std::string n) : name(n), store(db, std::move(n)) {}

  Status Create(const std::string& id, int value = 1) {
    records::DataPoint dp = Point(id, value);
    Status st = Plain(log->Create(dp));
    log->FlushReleases();
    return st;
  }
  Status Replace(const std::string& id, int value) {
    Status st = Plain(log->Replace(id, Point(id, value)));
    log->FlushReleases();
    return st;
  }
  Status Delete(const std::string& id) {
    Status st = Plain(log->Delete(id));
    log->FlushReleases();
    return st;
  }
};

// The store, the clock and the processes of one row.
struct World {
  MemoryDatabase db;
  FakeClock clock;
  note::Signer signer =
      note::Signer::Parse(note::GeneratePrivateKey("example.com/log").value()).value();
  bool signing = true;
  std::string state_file;  // "" keeps none
  std::string state_dir;   // "" keeps none
  std::vector<std::unique_ptr<Process>> processes;

  ~World() {
    processes.clear();
    if (!state_file.empty()) std::filesystem::remove(state_file);
    if (!state_dir.empty()) std::filesystem::remove_all(state_dir);
  }

  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
        .count();
  }

  // A process that has just started as main starts it (Open: compared with
  // the state file before it serves) and written its heartbeat.
  // With witnesses, when given (outliving the process). opens: false for
  // one whose start fails (it writes no heartbeat then). adjust changes
  // the options the row needs otherwise.
  Process& Start(const std::string& name, Witnessing* witnesses = nullptr, bool opens = true,
                 const std::function<void(ChangeLogOptions&)>& adjust = {}) {
    auto p = std::make_unique<Process>(db, name);
    ChangeLogOptions options;
    options.signer = signing ? &signer : nullptr;
    options.state_file = state_file;
    options.state_dir = state_dir;
    options.witnesses = witnesses;
    if (adjust) adjust(options);
    p->log = std::make_unique<ChangeLog>(p->store, p->store, options, p->err, clock);
    const Status opened = p->log->Open();
    EXPECT_EQ(opened.has_value(), opens) << (opened ? "" : opened.error().message);
    if (opens) {
      EXPECT_TRUE(p->store.Heartbeat(name, NowMs() + 15'000));
    }
    processes.push_back(std::move(p));
    return *processes.back();
  }

  // A state folder shared by the processes started from now on.
  void KeepStateDir() {
    state_dir = (std::filesystem::temp_directory_path() /
                 ("pm-failure-table-" + std::to_string(::getpid()) + "-state"))
                    .string();
    std::filesystem::remove_all(state_dir);
    std::filesystem::create_directories(state_dir);
  }

  void KeepStateFile() {
    state_file = (std::filesystem::temp_directory_path() /
                  ("pm-failure-table-" + std::to_string(::getpid()) + "-log-checkpoint"))
                     .string();
    std::filesystem::remove(state_file);
  }

  // What follows every row: the processes still connected decide what
  // they kept, time passes beyond a heartbeat, and they integrate.
  void Settle() {
    for (auto& p : processes) {
      if (db.CutOff(p->name)) continue;
      p->log->FlushReleases();
      p->log->DecideUndecided();
    }
    clock.Advance(16s);
    for (int pass = 0; pass < 3; ++pass) {
      for (auto& p : processes) {
        if (!db.CutOff(p->name)) (void)p->log->IntegrateOnce();
      }
    }
  }

  std::string Errors() const {
    std::string all;
    for (const auto& p : processes) all += p->err.Text();
    return all;
  }
};

// Kind and ids of a published entry: "create a", "replace a b", "drop".
inline std::string Describe(const LogEntry& e) {
  std::string out(EntryKindName(e.kind));
  if (e.id) out += " " + *e.id;
  if (e.to) out += " " + *e.to;
  return out;
}

// A pending create of id left by process A, cut off before its data
// write: its lock and intent stay, as a dead writer leaves them.
inline Process& DeadWriter(World& w, const std::string& id) {
  Process& a = w.Start("A");
  w.db.Inject(Hit(Call::kInsertEachWithId, Fault::kCrash, "A"));
  EXPECT_FALSE(a.Create(id));
  return a;
}

// A pending replace of id left by process A, which created it first and
// was cut off before the replace's data write: the lock of id and the
// intent stay, for a later writer of id to take over.
inline Process& DeadReplacer(World& w, const std::string& id) {
  Process& a = w.Start("A");
  EXPECT_TRUE(a.Create(id));
  w.db.Inject(Hit(Call::kReplaceByObjectId, Fault::kCrash, "A"));
  EXPECT_FALSE(a.Replace(id, 2));
  return a;
}

}  // namespace pm::tlog::testing
