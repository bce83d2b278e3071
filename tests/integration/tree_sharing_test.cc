// Tree requests at once: requests that need the tree while a load (or a
// rebuild) is in flight share the next one instead of each reading every
// data point and row. The database is held stopped while the requests come,
// so that they are all in the service at once whatever the machine's pace;
// the loads are counted by the lines each one writes.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace pm::testing {
namespace {

using namespace std::chrono_literals;

// Occurrences of needle in text.
int Occurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class TreeSharingTest : public ServiceTest {};

struct Route {
  const char* what;
  std::string target;
  int status;
  const char* line_of_one_run;  // written once by each load or rebuild
};

TEST_F(TreeSharingTest, RequestsAtOnceShareLoadsAndRebuilds) {
  for (int i = 0; i < 40; ++i) {
    const std::string body = R"({"header":{"id":"share-)" + std::to_string(i) + R"("},"body":{}})";
    ASSERT_EQ(Http("POST", "/dsu/dataPoints", {}, body).status, 201) << i;
  }
  const std::string absent = "/dsu/merkle/" + std::string(64, 'a');
  // The tree is built and stored once, so every load below takes the rows.
  ASSERT_EQ(Http("GET", absent).status, 404);

  const Route routes[] = {
      {"hash query", absent, 404, "Leafs: "},
      {"rebuild", "/dsu/merkle", 200, "New root: "},
  };
  // No more requests than the smallest worker pool (8), so that every one
  // of them waits in the tree code rather than for a worker.
  constexpr int kRequests = 8;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    const size_t from = server().StdoutMark();
    const pid_t db_pid = ferretdb().Pid();
    ASSERT_EQ(::kill(db_pid, SIGSTOP), 0);
    if (!WaitUntilStopped(db_pid, 10s)) {
      ::kill(db_pid, SIGCONT);
      FAIL() << "FerretDB did not stop";
    }
    std::vector<int> statuses(kRequests, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] { statuses[i] = Http("GET", route.target).status; });
    }
    // Time for the requests to reach the service; one that comes later only
    // makes one more run, far inside the bound below.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(db_pid, SIGCONT), 0);
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(statuses[i], route.status) << i;

    // The log line of the last request comes after every line of the runs.
    ASSERT_TRUE(server().WaitForStdout(route.target, 10s, from));
    const std::string out = server().Stdout().substr(from);
    const int runs = Occurrences(out, route.line_of_one_run);
    std::cout << route.what << ": " << kRequests << " requests, " << runs << " runs\n";
    // One run was in flight when the database stopped; the others waited
    // and share the next.
    EXPECT_GE(runs, 1);
    EXPECT_LE(runs, kRequests / 2) << out;
  }
}

}  // namespace
}  // namespace pm::testing
