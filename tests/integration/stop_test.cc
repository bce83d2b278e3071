// The stop on SIGTERM in the middle of a burst of creates: every request sent
// before the signal is answered, every create answered 201 is stored, and
// the process ends with status 0 and its stop line.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../load/client.h"
#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// One create as the client saw it.
struct Outcome {
  std::string id;
  bool sent_before_signal = false;
  int status = 0;  // 0: no answer
};

std::string CreateRequest(const std::string& id, bool keep_alive) {
  const std::string body = R"({"header":{"id":")" + id + R"("}})";
  return "POST /dsu/dataPoints HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

class StopTest : public ServiceTest {};

TEST_F(StopTest, SigtermDuringBurstOfCreatesAnswersWhatWasSentAndStoresWhatWasAnswered) {
  StopService();
  auto server = PmServer::Start(MongoUri());
  ASSERT_NE(server, nullptr);

  // Half the clients keep their connection between creates (so some are
  // idle at the signal), half open one per create.
  constexpr int kClients = 16;
  constexpr int kAnsweredBeforeSignal = 40;
  std::atomic<bool> signalled{false};
  std::atomic<int> created{0};
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const bool keep_alive = c % 2 == 0;
      load::Socket conn;
      for (int n = 0;; ++n) {
        if (!conn.Connected() && !conn.Connect(kServicePort)) {
          if (signalled) return;  // no longer accepting: the burst ends here
          std::this_thread::sleep_for(10ms);
          continue;
        }
        Outcome outcome{"c" + std::to_string(c) + "-" + std::to_string(n)};
        const bool sent = conn.Send(CreateRequest(outcome.id, keep_alive));
        outcome.sent_before_signal = sent && !signalled.load();
        const load::Reply reply = sent ? conn.ReadReply(60s) : load::Reply{};
        outcome.status = reply.status;
        if (reply.status == 201) ++created;
        const auto connection = reply.Header("Connection");
        if (reply.status == 0 || !keep_alive || (connection && *connection == "close")) {
          conn.Close();
        }
        std::lock_guard lock(mu);
        outcomes.push_back(outcome);
      }
    });
  }
  // Signalled once the burst is well under way, whatever the machine's speed.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (created.load() < kAnsweredBeforeSignal && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(created.load(), kAnsweredBeforeSignal) << server->Stderr();
  signalled = true;
  server->Signal(SIGTERM);
  for (auto& t : clients) t.join();

  EXPECT_EQ(server->WaitForExit(30s), std::optional<int>(0)) << server->Stderr();
  const std::vector<std::string> errors = Lines(server->Stderr());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Server stopped on SIGTERM.") << server->Stderr();

  std::vector<std::string> stored;
  for (const Outcome& o : outcomes) {
    if (o.sent_before_signal) {
      EXPECT_NE(o.status, 0) << o.id << " was sent before the signal and got no answer";
    }
    if (o.status != 0) {
      EXPECT_EQ(o.status, 201) << o.id;
    }
    if (o.status == 201) stored.push_back(o.id);
  }
  server.reset();

  auto fresh = PmServer::Start(MongoUri());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(db().Count("dataPoints"), static_cast<int64_t>(stored.size()));
  for (const std::string& id : stored) {
    EXPECT_EQ(Http("GET", "/dsu/dataPoints/" + id).status, 200) << id;
  }
}

}  // namespace
}  // namespace pm::testing
