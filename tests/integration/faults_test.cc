// Database faults under load: FerretDB is stopped while clients keep
// sending, kept down, and started again on the same data. While it is down
// the service stays up and answers 500 or leaves requests pending (the
// driver waits up to 60 s to select a server; clients here give up after a
// few seconds); once it is back, the same process serves again; nothing that
// was acknowledged is lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

// A TCP proxy in front of FerretDB that, once armed, loses the answer to the
// next insert into "dataPoints": it passes the insert on, reads FerretDB's
// reply and closes the client's connection instead of sending it, as a
// database that went away just after the write would.
class AnswerLosingProxy {
 public:
  explicit AnswerLosingProxy(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~AnswerLosingProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }
  AnswerLosingProxy(const AnswerLosingProxy&) = delete;
  AnswerLosingProxy& operator=(const AnswerLosingProxy&) = delete;

  uint16_t port() const { return port_; }
  void Arm() { armed_ = true; }
  int lost() const { return lost_; }

 private:
  void Accept() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, client] { Serve(client); });
    }
  }

  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Takes one whole wire message off the front of buffer, if there is one.
  static std::optional<std::string> TakeMessage(std::string& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    uint32_t size = 0;
    std::memcpy(&size, buffer.data(), 4);  // little-endian, as this machine
    if (buffer.size() < size) return std::nullopt;
    std::string message = buffer.substr(0, size);
    buffer.erase(0, size);
    return message;
  }

  // The command's first element: "insert" naming the collection.
  static bool InsertsIntoDataPoints(std::string_view message) {
    const std::string name = "dataPoints";
    std::string wanted = "\x02insert";
    wanted.push_back('\0');
    const auto len = static_cast<uint32_t>(name.size() + 1);
    wanted.append(reinterpret_cast<const char*>(&len), 4);
    wanted += name;
    return message.find(wanted) != std::string_view::npos;
  }

  void Serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    std::string from_client, from_server;
    bool lose_reply = false;
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char chunk[65536];
      while (!stop_) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) break;
        if (fds[0].revents != 0) {
          const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          from_client.append(chunk, static_cast<size_t>(n));
          bool ok = true;
          while (auto m = TakeMessage(from_client)) {
            if (InsertsIntoDataPoints(*m) && armed_.exchange(false)) lose_reply = true;
            ok = ok && SendAll(server, *m);
          }
          if (!ok) break;
        }
        if (fds[1].revents != 0) {
          const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          from_server.append(chunk, static_cast<size_t>(n));
          bool ok = true;
          // The driver sends one command at a time: the next whole reply
          // is the insert's.
          while (!lose_reply) {
            auto m = TakeMessage(from_server);
            if (!m) break;
            ok = ok && SendAll(client, *m);
          }
          if (!ok) break;
          if (lose_reply && TakeMessage(from_server)) {
            ++lost_;
            break;
          }
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  uint16_t target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<int> lost_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // under mu_
};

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

// A create whose answer the connection lost after the database wrote it:
// the second try meets its own document under its _id, so the create is
// answered 201, stored once and logged once. The body holds values of
// several types, all of which must come back from the store as sent.
TEST_F(FaultsTest, CreateWhoseAnswerWasLostIsFoundWrittenAndLoggedOnce) {
  StopService();
  AnswerLosingProxy proxy(ferretdb().Port());
  const std::string log_database = "pm_log_lost_" + std::to_string(::getpid());
  auto pm = PmServer::Start("mongodb://127.0.0.1:" + std::to_string(proxy.port()) + "/",
                            {{"PM_LOG_DATABASE", log_database}, {"PM_CHANGE_LOG", "on"}});
  ASSERT_TRUE(pm);
  ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, R"({"header":{"id":"first"}})").status, 201);
  proxy.Arm();
  const HttpResponse r = Http(
      "POST", "/dsu/dataPoints", {},
      R"({"header":{"id":"lost","creation_date_time":"2021-03-04T05:06:07.123456789+02:00",)"
      R"("schema_id":{"name":"s","version":{"major":1,"minor":2}},)"
      R"("additional_properties":{"sequence_id":9007199254740993}},)"
      R"("body":{"n":1.5,"i":3,"neg":-0.25,"big":1e300,"s":"\u00e9\ud83d\ude00",)"
      R"("a":[1,null,true,{"z":"","y":[]}],"o":{}}})");
  EXPECT_EQ(proxy.lost(), 1);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db().Count("dataPoints", R"({"header.id":"lost"})"), 1);

  // One create entry for it once the log has caught up: no second intent.
  MongoDirect log(MongoUri(), log_database);
  const auto creates_of = [&](const std::string& id) {
    const std::string prefix = R"({"v":2,"kind":"create","id":")" + id + "\"";
    int n = 0;
    for (const auto& d : log.Find("entries")) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, d.get(), "text") && BSON_ITER_HOLDS_UTF8(&it) &&
          std::string_view(bson_iter_utf8(&it, nullptr)).starts_with(prefix)) {
        ++n;
      }
    }
    return n;
  };
  for (int i = 0; i < 300 && log.Count("entries") < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(creates_of("first"), 1);
  EXPECT_EQ(creates_of("lost"), 1);
  EXPECT_EQ(log.Count("entries"), 2);
  EXPECT_TRUE(log.DropDatabase());
}

}  // namespace
}  // namespace pm::testing
