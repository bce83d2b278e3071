// Writers that keep a change under way on every id of a set, for the log
// tests that need writes racing a pass, a lease's move or a restart.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace pm::testing {

// Ids `<prefix>0` .. `<prefix><ids - 1>`, each created, then replaced over
// and over by two writers apiece until Stop, so that at any moment every id
// has a change under way. Replace(i, n) writes version n of id i.
class ReplacingWriters {
 public:
  ReplacingWriters(std::string prefix, int ids) : prefix_(std::move(prefix)), ids_(ids) {}
  ~ReplacingWriters() { Stop(); }

  std::string Id(int i) const { return prefix_ + std::to_string(i); }
  int Replace(int i, int n) const {
    return TryHttp("PUT", "/dsu/dataPoints/" + Id(i),
                   Point(Id(i), n, 0, R"({"v":)" + std::to_string(n) + "}"), kServicePort);
  }
  // The creates (false when one is not 201), then the writers.
  [[nodiscard]] bool Start() {
    for (int i = 0; i < ids_; ++i) {
      if (TryHttp("POST", "/dsu/dataPoints", Point(Id(i), 0), kServicePort) != 201) return false;
    }
    for (int w = 0; w < 2 * ids_; ++w) {
      writers_.emplace_back([this, w] {
        for (int n = 1; !stop_; ++n) (void)Replace(w % ids_, n);
      });
    }
    return true;
  }
  void Stop() {
    stop_ = true;
    for (auto& t : writers_) t.join();
    writers_.clear();
  }

 private:
  std::string prefix_;
  int ids_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> writers_;
};

}  // namespace pm::testing
