// A change log whose integrator runs goes cleanly: its destructor ends the
// wait between passes at once and joins the thread, which touches the log
// database no more.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/connect.h"
#include "db/data_point_store.h"
#include "db/log_store.h"
#include "log_fixture.h"
#include "note/key_file.h"
#include "output/line_sink.h"
#include "tlog/change_log.h"

namespace pm::testing {
namespace {

std::vector<std::string> Texts(const std::vector<db::Bson>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    char* text = bson_as_relaxed_extended_json(d.get(), nullptr);
    out.emplace_back(text);
    bson_free(text);
  }
  return out;
}

TEST_F(LogTest, DestroyingAStartedLogStopsItsIntegrator) {
  auto handle = db::InitMGO(MongoUri(), "pm_lifetime_unused");
  ASSERT_TRUE(handle) << handle.error().message;
  auto signer = note::ReadKeyFile(key_path_);
  ASSERT_TRUE(signer) << signer.error().message;
  // A pause no test outlasts: only the stop can end the wait. A short one:
  // a thread left running would go on renewing its heartbeat.
  for (const std::chrono::milliseconds every : {std::chrono::milliseconds(std::chrono::hours(1)),
                                                std::chrono::milliseconds(20)}) {
    SCOPED_TRACE(every.count());
    DropDatabase(MongoUri(), log_db_);
    tlog::ChangeLogOptions options;
    options.signer = &*signer;
    options.integrate_every = every;
    output::CaptureSink err;
    const db::LogStore store(**handle, log_db_, tlog::NewInstanceName());
    const db::DataPointStore points(**handle);
    auto log = std::make_unique<tlog::ChangeLog>(store, points, options, err);
    log->StartIntegrator();
    // The first pass signs the empty log's checkpoint, and stores it last;
    // soon after the thread waits for the next pass (a slower machine
    // would stop it in its pass, which passes too).
    const auto deadline = Clock::now() + 60s;
    while (FindAll(MongoUri(), log_db_, "checkpoints").empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(log->PublishedSize(), 0u) << err.Text();
    std::this_thread::sleep_for(200ms);

    auto destroyed = std::async(std::launch::async, [&log] { log.reset(); });
    if (destroyed.wait_for(60s) != std::future_status::ready) {
      // The future's own destructor would wait for ever.
      std::fprintf(stderr, "the change log's destructor did not return\n");
      std::_Exit(1);
    }
    const std::vector<std::string> heartbeats = Texts(FindAll(MongoUri(), log_db_, "processes"));
    ASSERT_EQ(heartbeats.size(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Texts(FindAll(MongoUri(), log_db_, "processes")), heartbeats);
    EXPECT_EQ(err.Text(), "");
  }
}

}  // namespace
}  // namespace pm::testing
