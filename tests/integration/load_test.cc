// Load: many keep-alive connections send a mix of creates, lists, id
// listings, counts, reads of one record and hash queries for a bounded time
// (PM_LOAD_SECONDS, default 60; PM_LOAD_CONNECTIONS, default 1000). Then:
// the service still runs, every answer was one the design allows, every
// create answered 201 is stored exactly once under the id it answered, and
// the service's open descriptors and resident memory come back near where
// they were after a warm-up of the same shape.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "../load/client.h"
#include "../load/mix.h"
#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;
using namespace load;

// Before any test starts the shared pm-server, which inherits the limit.
const uint64_t kFileLimit = RaiseFileLimit(1 << 16);

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

constexpr int kSeeds = 20;

// Connections 0 and 1 ask hash queries only; every hash query reads all data
// points and may write the tree anew, so they are kept few.
LoadRequest Next(int conn, uint64_t n) {
  if (conn < 2) {
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 64; ++i) hex.push_back(kHex[(n * 31 + static_cast<uint64_t>(i) * 7 + conn) % 16]);
    return {Get("/dsu/merkle/" + hex), kHash};
  }
  const uint64_t r = (static_cast<uint64_t>(conn) * 7919 + n * 104729) % 100;
  if (r < 30) return {Post("/dsu/dataPoints", CreateBody(conn, n)), kCreate};
  if (r < 50) return {Get("/dsu/dataPoints?schema_name=seed&limit=5&offset=" + std::to_string(n % 10)), kList};
  if (r < 65) return {Get("/dsu/ids?schema_namespace=seed&limit=5"), kIds};
  if (r < 80) return {Get("/dsu/count"), kCount};
  return {Get("/dsu/dataPoints/seed-" + std::to_string(n % kSeeds)), kGetOne};
}

class LoadTest : public ServiceTest {};

TEST_F(LoadTest, ManyConnectionsMixedRequests) {
  const int connections = EnvInt("PM_LOAD_CONNECTIONS", 1000);
  const int seconds = EnvInt("PM_LOAD_SECONDS", 60);
  ASSERT_GE(kFileLimit, static_cast<uint64_t>(connections) + 256) << "RLIMIT_NOFILE too low";
  const pid_t pid = server().Pid();

  for (int i = 0; i < kSeeds; ++i) {
    auto r = Http("POST", "/dsu/dataPoints",
                  {}, R"({"header":{"id":"seed-)" + std::to_string(i) +
                          R"(","schema_id":{"namespace":"seed","name":"seed"}}})");
    ASSERT_EQ(r.status, 201) << r.body;
  }

  Tally tally;
  LoadOptions o;
  o.port = kServicePort;
  o.connections = connections;
  o.next = Next;
  o.on_reply = [&](const LoadRequest& q, const Reply& r, std::chrono::microseconds) { tally.Add(q.kind, r); };

  // Warm-up of the same shape, so that the driver's pool, the worker threads
  // and the allocator reach their working size before the baseline is taken.
  o.duration = 5s;
  const LoadResult warm = RunLoad(o);
  ASSERT_EQ(warm.timeouts + warm.closed_early + warm.bad_responses, 0u);
  std::this_thread::sleep_for(2s);
  const int fds_before = OpenFds(pid);
  const int64_t rss_before = RssKiB(pid);

  o.duration = std::chrono::seconds(seconds);
  const LoadResult res = RunLoad(o);

  std::printf("load: %d connections for %ds: sent %llu, answered %llu in %lld ms; peak open %d; "
              "time-outs %llu, closed early %llu, connect errors %llu, bad %llu\n  %s\n",
              connections, seconds, static_cast<unsigned long long>(res.sent),
              static_cast<unsigned long long>(res.answered), static_cast<long long>(res.elapsed.count()),
              res.peak_open, static_cast<unsigned long long>(res.timeouts),
              static_cast<unsigned long long>(res.closed_early),
              static_cast<unsigned long long>(res.connect_errors),
              static_cast<unsigned long long>(res.bad_responses), tally.Describe().c_str());

  ASSERT_TRUE(server().Running()) << server().Stderr();
  EXPECT_EQ(server().Pid(), pid);
  EXPECT_EQ(res.peak_open, connections);
  EXPECT_EQ(res.answered, res.sent);
  EXPECT_EQ(res.timeouts, 0u);
  EXPECT_EQ(res.closed_early, 0u);
  EXPECT_EQ(res.bad_responses, 0u);
  EXPECT_EQ(res.connect_errors, 0u);
  EXPECT_EQ(tally.undesigned, 0u) << tally.first_undesigned;
  EXPECT_GT(tally.created.size(), 0u);

  // Every acknowledged create is stored exactly once, and nothing else was.
  const auto stored = StoredIds(db());
  int missing = 0, doubled = 0;
  for (const auto& id : tally.created) {
    auto it = stored.find(id);
    if (it == stored.end()) {
      ++missing;
    } else if (it->second != 1) {
      ++doubled;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.schema_id.name":"load"})"),
            static_cast<int64_t>(tally.created.size()));

  // Descriptors and memory come back once the clients are gone.
  int fds_after = OpenFds(pid);
  for (int i = 0; i < 100 && fds_after > fds_before + 16; ++i) {
    std::this_thread::sleep_for(100ms);
    fds_after = OpenFds(pid);
  }
  const int64_t rss_after = RssKiB(pid);
  std::printf("load: pm-server fds %d -> %d, RSS %lld KiB -> %lld KiB\n", fds_before, fds_after,
              static_cast<long long>(rss_before), static_cast<long long>(rss_after));
  EXPECT_LE(fds_after, fds_before + 16);
  // A leak of 1 KiB per request would add about 100 MiB here. Under ASan the
  // quarantine of freed memory (256 MiB) adds to RSS; scripts/sanitize widens
  // the slack there with PM_LOAD_RSS_SLACK_MIB.
  EXPECT_LE(rss_after, rss_before + EnvInt("PM_LOAD_RSS_SLACK_MIB", 96) * 1024);

  auto r = Http("GET", "/dsu/count");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kSeeds + tally.created.size()));
}

}  // namespace
}  // namespace pm::testing
