// Writes of one id side by side.
#include "writes_fixture.h"

namespace pm::testing {
namespace {

// Creates, deletes and replaces of one id side by side. Every record with
// that id is the acting user's, so whatever the order in which the database
// applies them, none is denied: a write that finds nothing answers as for a
// missing record.
TEST_F(WritesTest, WritesRacingOnOneIdAreNeverDenied) {
  constexpr int kRequestsPerThread = 150;
  struct Writer {
    std::string method;
    std::vector<int> allowed;
  };
  const std::vector<Writer> writers = {
      {"POST", {201}}, {"POST", {201}}, {"DELETE", {200, 500}}, {"DELETE", {200, 500}},
      {"PUT", {201, 500}},
  };
  const std::string body = R"({"header":{"id":"raced"}})";
  std::atomic<int> denied{0};
  std::atomic<int> unexpected{0};
  const size_t from = server().StderrMark();
  std::vector<std::thread> threads;
  for (const Writer& w : writers) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const HttpResponse r =
            w.method == "POST"     ? Post(body)
            : w.method == "DELETE" ? Delete("raced")
                                   : Put("raced", body);
        if (r.status == 401) {
          denied.fetch_add(1);
        } else if (std::find(w.allowed.begin(), w.allowed.end(), r.status) == w.allowed.end()) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(denied.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(StderrThrough(from).find("Access denied"), std::string::npos);
  EXPECT_EQ(db().Count("dataPoints", R"({"header.user_id":{"$ne":"test_id"}})"), 0);
}

}  // namespace
}  // namespace pm::testing
