// What clients can make the service hold: memory (many large bodies at once,
// clients that never read large answers) and descriptors (more connections
// than the open-file limit allows). Memory is read from /proc/<pid>/status
// and judged against wide bounds; nothing here judges speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "proc_status.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;

// One client connection to the service, with plain blocking calls.
class Client {
 public:
  // receive_buffer > 0 fixes the receive buffer, so that a client that does
  // not read leaves its answer at the server.
  explicit Client(int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kServicePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the service closes the connection within `timeout` (answers
  // before the close are read and dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  // Whether answer bytes are waiting, without taking any.
  bool AnswerWaiting() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Reads until `needle` has come (kept for the next reads), the peer
  // closes, or `timeout` passes; gives whether it came.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (got_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || !ReadSome(left)) return got_.find(needle) != std::string::npos;
    }
    return true;
  }
  // Reads one whole answer with a Content-Length; gives its status (0 when
  // none came within `timeout`) and leaves what follows it for the next.
  // An interim answer (100 Continue) before it is skipped.
  int ReadAnswer(std::chrono::milliseconds timeout, std::string* header = nullptr) {
    if (!ReadUntil("\r\n\r\n", timeout)) return 0;
    if (got_.rfind("HTTP/1.1 100 ", 0) == 0) {
      got_.erase(0, got_.find("\r\n\r\n") + 4);
      return ReadAnswer(timeout, header);
    }
    const size_t end = got_.find("\r\n\r\n") + 4;
    const size_t field = got_.find("Content-Length: ");
    if (got_.rfind("HTTP/1.1 ", 0) != 0 || field == std::string::npos || field > end) return 0;
    const size_t length = std::stoul(got_.substr(field + 16));
    while (got_.size() < end + length) {
      if (!ReadSome(timeout)) return 0;
    }
    const int status = std::stoi(got_.substr(9, 3));
    if (header != nullptr) *header = got_.substr(0, end);
    got_.erase(0, end + length);
    return status;
  }

 private:
  // One read of what comes within `timeout`; false on time-out or close.
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string got_;
};

std::string Post(std::string_view path, std::string_view body, bool close = true) {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (close) r += "Connection: close\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string DataPointBody(const std::string& id, size_t filler_bytes) {
  return R"({"header":{"id":")" + id + R"("},"body":{"s":")" + std::string(filler_bytes, 'x') +
         R"("}})";
}

class ResourcesTest : public ServiceTest {};

TEST_F(ResourcesTest, ManyLargeBodiesAtOnceGetNoMoreThanTheBudget) {
  StopService();
  constexpr int64_t kBudget = 64 * kMiB;
  auto server = PmServer::Start(MongoUri(), {{"PM_MEMORY_BUDGET", "64M"}});
  ASSERT_NE(server, nullptr);
  const int64_t idle = ProcStatusBytes(server->Pid(), "VmRSS");
  ASSERT_GT(idle, 0);

  // Every client announces 4 MiB and waits for the go-ahead, which each
  // gets while the budget is empty: a body is charged as it comes, not as
  // announced. Then all send at once; bodies that come while the budget is
  // spent are refused part-way.
  constexpr int kClients = 24;
  constexpr size_t kBodyBytes = 4 * kMiB - 100;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> bodies;
  for (int i = 0; i < kClients; ++i) {
    bodies.push_back(DataPointBody("big-" + std::to_string(i), kBodyBytes));
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send("POST /dsu/dataPoints HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\nExpect: 100-continue\r\n"
                                     "Content-Length: " +
                                     std::to_string(bodies.back().size()) + "\r\n\r\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->ReadUntil("100 Continue\r\n\r\n", 10s)) << i;
  }

  std::vector<std::thread> senders;
  std::vector<int> statuses(kClients, 0);
  std::vector<std::string> headers(kClients);
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      // A refused client may see its sending cut off after the answer.
      (void)clients[i]->Send(bodies[i]);
      statuses[i] = clients[i]->ReadAnswer(60s, &headers[i]);
    });
  }
  for (auto& t : senders) t.join();
  int created = 0;
  for (int i = 0; i < kClients; ++i) {
    if (statuses[i] == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(statuses[i], 503) << i;
    EXPECT_NE(headers[i].find("\r\nRetry-After: 1\r\n"), std::string::npos) << headers[i];
  }
  EXPECT_GE(created, 1);
  EXPECT_EQ(db().Count("dataPoints"), created);

  // The peak, not only what is left: the work in flight was bounded.
  const int64_t peak = ProcStatusBytes(server->Pid(), "VmHWM");
  std::cout << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB\n";
  if (kMemoryBoundsHold) {
    EXPECT_LE(peak - idle, kBudget + 192 * kMiB);
  }
}

// Clients that never read their answers hold at most the budget in answers:
// the answers being built are charged as they grow, and no database reply
// (nor the read buffer its connection keeps) grows far beyond one document,
// whatever the order of the sizes: a reply sized by a small first document
// alone took every large one after it.
struct StalledListCase {
  const char* name;
  std::vector<size_t> sizes;  // the data points' filler bytes, in creation order
};

// Twenty of 1 MB and twenty small ones, sizes drawn at random (a fixed seed),
// in random order but with a small one first.
std::vector<size_t> MixedSizes() {
  std::mt19937 random(26);
  std::vector<size_t> sizes;
  for (int i = 0; i < 20; ++i) {
    sizes.push_back(std::uniform_int_distribution<size_t>(500'000, 1'500'000)(random));
    sizes.push_back(std::uniform_int_distribution<size_t>(10, 20'000)(random));
  }
  std::shuffle(sizes.begin(), sizes.end(), random);
  const auto small =
      std::find_if(sizes.begin(), sizes.end(), [](size_t s) { return s < 100'000; });
  std::iter_swap(sizes.begin(), small);
  return sizes;
}

std::vector<size_t> LargeAfter(std::vector<size_t> first) {
  for (int i = 0; i < 20; ++i) first.push_back(1'000'000);
  return first;
}

class StalledListTest : public ServiceTest,
                        public ::testing::WithParamInterface<StalledListCase> {};

INSTANTIATE_TEST_SUITE_P(
    Sizes, StalledListTest,
    ::testing::Values(StalledListCase{"TwentyOfOneMB", LargeAfter({})},
                      StalledListCase{"ASmallOneFirst", LargeAfter({10})},
                      StalledListCase{"MixedAtRandom", MixedSizes()}),
    [](const ::testing::TestParamInfo<StalledListCase>& info) { return info.param.name; });

TEST_P(StalledListTest, ClientsThatNeverReadALargeListHoldNoMoreThanTheBudget) {
  // A server of the case's own, so that no case's database connections and
  // their buffers are another's.
  StopService();
  auto server = PmServer::Start(MongoUri());
  ASSERT_NE(server, nullptr);
  // Every list answer is about 20 MB.
  size_t total = 0;
  const std::vector<size_t>& sizes = GetParam().sizes;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string body = DataPointBody("mb-" + std::to_string(i), sizes[i]);
    auto r = Http("POST", "/dsu/dataPoints", {}, body);
    ASSERT_EQ(r.status, 201) << i;
    total += sizes[i];
  }
  auto whole = Http("GET", "/dsu/dataPoints");
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), total);
  whole = {};
  const pid_t pid = server->Pid();
  std::this_thread::sleep_for(1s);
  const int64_t idle = ProcStatusBytes(pid, "VmRSS");

  constexpr int kStalled = 60;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Client>(4096));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send("GET /dsu/dataPoints HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Every one answered (the start of a list, or a refusal), none read.
  const auto deadline = Clock::now() + 300s;
  int waiting = 0;
  while (Clock::now() < deadline) {
    waiting = 0;
    for (auto& c : stalled) waiting += c->AnswerWaiting() ? 1 : 0;
    if (waiting == kStalled) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(waiting, kStalled);
  int64_t held = 0;
  for (int i = 0; i < 10; ++i) {
    held = std::max(held, ProcStatusBytes(pid, "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "idle " << idle / kMiB << " MiB, held " << held / kMiB << " MiB, peak "
            << ProcStatusBytes(pid, "VmHWM") / kMiB << " MiB\n";
  if (kMemoryBoundsHold) {
    EXPECT_LE(held - idle, 320 * kMiB);
  }

  // Beyond the budget the lists were refused, with Retry-After.
  int lists = 0, refusals = 0;
  for (auto& c : stalled) {
    if (!c->ReadUntil("HTTP/1.1 ", 5s)) continue;
    if (c->ReadUntil("HTTP/1.1 200", 1s)) {
      ++lists;
    } else {
      std::string header;
      EXPECT_EQ(c->ReadAnswer(5s, &header), 503) << header;
      EXPECT_NE(header.find("\r\nRetry-After: 1\r\n"), std::string::npos) << header;
      ++refusals;
    }
  }
  std::cout << lists << " lists, " << refusals << " refusals\n";
  EXPECT_GE(lists, 1);
  EXPECT_GE(refusals, 1);
  EXPECT_EQ(lists + refusals, kStalled);

  stalled.clear();
  std::this_thread::sleep_for(5s);
  const int64_t after = ProcStatusBytes(pid, "VmRSS");
  std::cout << "5 s after the clients left: " << after / kMiB << " MiB\n";
  if (kMemoryBoundsHold) {
    EXPECT_LE(after - idle, 64 * kMiB);
  }
}

// Clients that announce bodies and send next to nothing of them hold next to
// nothing: every other client's count and create are served while they
// stall, and the body time-out closes them.
TEST_F(ResourcesTest, StalledBodiesShutNoOneOut) {
  StopService();
  auto server = PmServer::Start(MongoUri(), {{"PM_MEMORY_BUDGET", "16M"},
                                             {"PM_BODY_TIMEOUT_SECONDS", "3"}});
  ASSERT_NE(server, nullptr);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 30; ++i) {
    stalled.push_back(std::make_unique<Client>());
    ASSERT_TRUE(stalled.back()->connected());
    const std::string head = "POST /dsu/dataPoints HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Each announces what alone would take most of the budget.
    ASSERT_TRUE(stalled.back()->Send(i % 2 == 0
                                         ? head + "Transfer-Encoding: chunked\r\n\r\n400000\r\n{"
                                         : head + "Content-Length: 4000000\r\n\r\n{"));
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Http("POST", "/dsu/dataPoints", {}, DataPointBody("by-" + std::to_string(i), 10))
                  .status,
              201)
        << i;
    EXPECT_EQ(Http("GET", "/dsu/count").body, std::to_string(i + 1));
  }
  for (auto& c : stalled) EXPECT_TRUE(c->ClosedWithin(20s));
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(db().Count("dataPoints"), 5);
}

// A header of many fields, or of large ones, is bounded (431), and what a
// header being read holds is charged to the budget: connections that each
// send a large header and stall hold about the budget while they stall,
// and give it back once they close.
TEST_F(ResourcesTest, LargeHeadersHoldNoMoreThanTheBudgetAndGiveItBack) {
  StopService();
  constexpr int64_t kBudget = 32 * kMiB;
  auto server = PmServer::Start(MongoUri(), {{"PM_MEMORY_BUDGET", "32M"}});
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->Pid();
  const int64_t idle = ProcStatusBytes(pid, "VmRSS");

  // Tiny fields, 262 000 of them: refused at the hundred-and-first.
  std::string tiny = "POST /dsu/dataPoints HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n";
  for (int i = 0; i < 262'000; ++i) tiny += "a:\r\n";
  tiny += "\r\n";
  for (int i = 0; i < 5; ++i) {
    Client c;
    ASSERT_TRUE(c.connected());
    (void)c.Send(tiny);
    EXPECT_EQ(c.ReadAnswer(10s), 431) << i;
  }

  // A hundred fields of 10 000 bytes: a header of 1 MB each, then a stall.
  std::string large = "POST /dsu/dataPoints HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n";
  for (int i = 0; i < 98; ++i) large += "x-f" + std::to_string(i) + ": " + std::string(10'000, 'v') + "\r\n";
  large += "\r\n";
  constexpr int kStalled = 60;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Client>());
    ASSERT_TRUE(stalled.back()->connected());
    (void)stalled.back()->Send(large);
  }
  std::this_thread::sleep_for(2s);
  int64_t held = 0;
  for (int i = 0; i < 5; ++i) {
    held = std::max(held, ProcStatusBytes(pid, "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  int refused = 0;
  for (auto& c : stalled) refused += c->AnswerWaiting() ? 1 : 0;
  std::cout << "idle " << idle / kMiB << " MiB, held " << held / kMiB << " MiB, " << refused
            << " refused\n";
  EXPECT_GE(refused, 1);
  if (kMemoryBoundsHold) {
    EXPECT_LE(held - idle, kBudget + 32 * kMiB);
  }
  stalled.clear();
  std::this_thread::sleep_for(2s);
  const int64_t after = ProcStatusBytes(pid, "VmRSS");
  std::cout << "2 s after the clients left: " << after / kMiB << " MiB\n";
  if (kMemoryBoundsHold) {
    EXPECT_LE(after - idle, 16 * kMiB);
  }
  EXPECT_EQ(Http("POST", "/dsu/dataPoints", {}, DataPointBody("after", 10)).status, 201);
}

// More silent connections than places: a new client takes the place of the
// connection that has waited longest for a request, and its requests reach
// the database (whose descriptors the places leave free); the idle time-out
// closes the silent ones.
TEST_F(ResourcesTest, MoreConnectionsThanDescriptorsGiveWayAndRequestsStillSucceed) {
  StopService();
  // 256 descriptors, 128 of them kept for the database and the process:
  // 128 connections at most.
  auto server = PmServer::Start(MongoUri(), {{"PM_IDLE_TIMEOUT_SECONDS", "5"}}, true, 256);
  ASSERT_NE(server, nullptr);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  std::this_thread::sleep_for(500ms);

  const std::string hash_query =
      "GET /dsu/merkle/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::pair<std::string, int> requests[] = {
      {Post("/dsu/dataPoints", DataPointBody("fd-1", 10)), 201},
      {hash_query, 404},
      {Post("/dsu/dataPoints", DataPointBody("fd-2", 10)), 201},
      {"GET /dsu/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
  };
  for (const auto& [request, status] : requests) {
    Client late;
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.Send(request));
    EXPECT_EQ(late.ReadAnswer(30s), status) << request.substr(0, 40);
  }
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(30s));
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(db().Count("dataPoints"), 2);
}

}  // namespace
}  // namespace pm::testing
