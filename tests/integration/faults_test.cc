// Database faults under load: FerretDB is stopped while clients keep
// sending, kept down, and started again on the same data. While it is down
// the service stays up and answers 500 or leaves requests pending (the
// driver waits up to 60 s to select a server; clients here give up after a
// few seconds); once it is back, the same process serves again; nothing that
// was acknowledged is lost.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../load/client.h"
#include "../load/mix.h"
#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;
using namespace load;
using Clock = std::chrono::steady_clock;

LoadRequest Next(int conn, uint64_t n) {
  const uint64_t r = (static_cast<uint64_t>(conn) * 7919 + n * 104729) % 100;
  if (r < 50) return {Post("/dsu/dataPoints", CreateBody(conn, n)), kCreate};
  if (r < 75) return {Get("/dsu/count"), kCount};
  return {Get("/dsu/dataPoints?schema_name=load&limit=3"), kList};
}

class FaultsTest : public ServiceTest {};

TEST_F(FaultsTest, DatabaseStopsAndComesBackDuringLoad) {
  const pid_t pid = server().Pid();
  // One stored record, so that a count answers 200 rather than 404.
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"first"}})").status, 201);
  enum Phase { kUp, kDown, kBack };
  std::atomic<int> phase{kUp};
  Tally tally[3];

  LoadOptions o;
  o.port = kServicePort;
  o.connections = 50;
  o.duration = 40s;
  o.request_timeout = 4s;
  o.drain = 90s;
  o.next = Next;
  o.on_reply = [&](const LoadRequest& q, const Reply& r, std::chrono::microseconds) {
    tally[phase.load()].Add(q.kind, r, {500});
  };
  LoadResult res;
  std::thread load([&] { res = RunLoad(o); });

  std::this_thread::sleep_for(8s);
  ferretdb().Stop();
  phase = kDown;
  // Down for 12 s: the service keeps running all along.
  bool ran_throughout = true;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(1s);
    ran_throughout = ran_throughout && server().Running();
  }
  ASSERT_TRUE(ferretdb().StartAgain());
  const auto back_at = Clock::now();
  phase = kBack;
  // The same process answers again, without a restart.
  int back_status = 0;
  while (Clock::now() - back_at < 60s) {
    auto r = Http("GET", "/dsu/count");
    back_status = r.status;
    if (back_status == 200) break;
    std::this_thread::sleep_for(500ms);
  }
  const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back_at);
  load.join();

  std::printf("faults: sent %llu, answered %llu, client time-outs %llu, closed early %llu; "
              "served again %lld ms after the restart\n  up: %s\n  down: %s\n  back: %s\n",
              static_cast<unsigned long long>(res.sent), static_cast<unsigned long long>(res.answered),
              static_cast<unsigned long long>(res.timeouts), static_cast<unsigned long long>(res.closed_early),
              static_cast<long long>(recovery.count()), tally[kUp].Describe().c_str(),
              tally[kDown].Describe().c_str(), tally[kBack].Describe().c_str());

  EXPECT_TRUE(ran_throughout);
  ASSERT_TRUE(server().Running()) << server().Stderr();
  EXPECT_EQ(server().Pid(), pid);
  EXPECT_EQ(back_status, 200);
  EXPECT_EQ(res.bad_responses, 0u);
  for (const auto& t : tally) EXPECT_EQ(t.undesigned, 0u) << t.first_undesigned;
  // The outage was felt: answers of 500 or requests left pending.
  uint64_t failed_while_down = res.timeouts;
  for (const auto& [kind, m] : tally[kDown].by_kind) {
    if (m.contains(500)) failed_while_down += m.at(500);
  }
  EXPECT_GT(failed_while_down, 0u);
  // Served again after the restart: creates acknowledged then.
  EXPECT_GT(tally[kBack].by_kind[kCreate][201], 0u);

  // Nothing acknowledged is lost, nothing is stored twice. Creates that were
  // pending or failed may or may not be stored.
  const auto stored = StoredIds(db());
  int missing = 0, doubled = 0;
  size_t acknowledged = 0;
  for (const auto& t : tally) {
    for (const auto& id : t.created) {
      ++acknowledged;
      auto it = stored.find(id);
      if (it == stored.end()) {
        ++missing;
      } else if (it->second != 1) {
        ++doubled;
      }
    }
  }
  EXPECT_GT(acknowledged, 0u);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
}

// A database that hangs (stopped, not gone: its sockets still take bytes)
// fails a read after one per-try time-out, not after the driver tried twice.
// The URI shortens that time-out to 2 s, so a retried read would take 4 s
// or more.
TEST_F(FaultsTest, HangingDatabaseFailsAReadWithinOneTimeOut) {
  StopService();
  auto pm = PmServer::Start(MongoUri() + "?socketTimeoutMS=2000");
  ASSERT_NE(pm, nullptr);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"first"}})").status, 201);
  ASSERT_EQ(Http("GET", "/dsu/count").status, 200);

  // FerretDB runs again when the test ends, whatever the checks find, so
  // that later tests get a working database.
  struct ResumeAtExit {
    pid_t pid;
    ~ResumeAtExit() { ::kill(pid, SIGCONT); }
  } stopped{ferretdb().Pid()};
  ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
  // kill() returns before every thread has stopped: a thread that is running
  // goes on until the kernel next takes it off its core, and could still
  // answer the read below. Wait until every thread of the process shows as
  // stopped.
  ASSERT_TRUE(WaitUntilStopped(stopped.pid, 10s));

  const auto start = Clock::now();
  auto r = Http("GET", "/dsu/count");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_GE(took, 1900ms);  // the time-out answered, not something else
  EXPECT_LT(took, 3200ms);  // and only once

  ASSERT_EQ(::kill(stopped.pid, SIGCONT), 0);
  int status = 0;
  for (const auto until = Clock::now() + 30s; Clock::now() < until && status != 200;) {
    status = Http("GET", "/dsu/count").status;
    if (status != 200) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(pm->Running()) << pm->Stderr();
}

// A restart of the database closes every connection the service's pools
// hold, which the service learns only when it next uses one. Each request
// here is the first after a restart of its own, once many pooled clients
// of both pools (the long reads' too) have a connection: the first read,
// the first hash query and the first create are answered as with no
// restart, and the create is stored once.
TEST_F(FaultsTest, FirstRequestsAfterADatabaseRestartAreServed) {
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"before"}})").status, 201);
  const std::string absent = "/dsu/merkle/" + std::string(64, '0');
  const auto use_many_connections = [&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&] {
        for (int n = 0; n < 3; ++n) {
          (void)Http("GET", "/dsu/dataPoints/before");
          (void)Http("GET", absent);
        }
      });
    }
    for (auto& t : clients) t.join();
  };
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
  };
  const Case cases[] = {
      {"read", "GET", "/dsu/dataPoints/before", "", 200},
      {"hash query", "GET", absent, "", 404},
      {"create", "POST", "/dsu/dataPoints", R"({"header":{"id":"after"}})", 201},
  };
  for (const Case& c : cases) {
    use_many_connections();
    ferretdb().Stop();
    ASSERT_TRUE(ferretdb().StartAgain());
    const HttpResponse r = Http(c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << " after the restart: " << r.body;
  }
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"before"})"), 1);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"after"})"), 1);
  EXPECT_TRUE(server().Running()) << server().Stderr();
}

}  // namespace
}  // namespace pm::testing
