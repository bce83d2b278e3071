#include "base/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pm {
namespace {

// A batch runner whose batches can be held in flight until the test lets
// them go, recording what each batch held and whether two ever overlapped.
class HeldBatches {
 public:
  explicit HeldBatches(size_t max_batch)
      : commit_(max_batch, [this](std::vector<int>& items) { return Run(items); }) {}

  GroupCommit<int, Result<int>>& commit() { return commit_; }

  // Batches from now on stay in flight until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a batch is in flight (held).
  void AwaitInFlight() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ > 0; });
  }
  // Items whose batch fails as a whole.
  void FailBatchesWith(int item) {
    std::lock_guard lock(mu_);
    failing_.insert(item);
  }
  std::vector<std::vector<int>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::vector<Result<int>> Run(std::vector<int>& items) {
    std::unique_lock lock(mu_);
    if (++in_flight_ > 1) overlapped_ = true;
    batches_.push_back(items);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --in_flight_;
    bool fails = false;
    for (int item : items) fails = fails || failing_.contains(item);
    std::vector<Result<int>> out;
    for (int item : items) {
      if (fails) {
        out.push_back(UnavailableError("batch failed"));
      } else {
        out.push_back(item * 10);
      }
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int in_flight_ = 0;
  std::atomic<bool> overlapped_{false};
  std::set<int> failing_;
  std::vector<std::vector<int>> batches_;
  GroupCommit<int, Result<int>> commit_;
};

// Starts one Submit per item, each after the one before is waiting, while
// the batch of item 0 is held in flight; gives the outcomes by item.
std::vector<Result<int>> SubmitBehindHeldBatch(HeldBatches& b, int waiters) {
  std::vector<Result<int>> outcomes(waiters + 1, 0);
  b.Hold();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { outcomes[0] = b.commit().Submit(0); });
  b.AwaitInFlight();
  for (int i = 1; i <= waiters; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = b.commit().Submit(i); });
    while (b.commit().Waiting() < static_cast<size_t>(i)) std::this_thread::yield();
  }
  b.Release();
  for (std::thread& t : threads) t.join();
  return outcomes;
}

TEST(GroupCommitTest, AloneRunsItsOwnItemAtOnce) {
  HeldBatches b(8);
  auto out = b.commit().Submit(7);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 70);
  EXPECT_EQ(b.batches(), (std::vector<std::vector<int>>{{7}}));
}

TEST(GroupCommitTest, ItemsArrivingDuringABatchAreRunTogetherByTheNext) {
  HeldBatches b(8);
  auto out = SubmitBehindHeldBatch(b, 5);
  EXPECT_EQ(b.batches(), (std::vector<std::vector<int>>{{0}, {1, 2, 3, 4, 5}}));
  for (int i = 0; i <= 5; ++i) {
    ASSERT_TRUE(out[i].has_value()) << i;
    EXPECT_EQ(*out[i], i * 10) << i;
  }
  EXPECT_FALSE(b.overlapped());
}

TEST(GroupCommitTest, AFailedBatchGivesEveryItemItsFailureAndTheNextRuns) {
  HeldBatches b(8);
  b.FailBatchesWith(3);
  auto out = SubmitBehindHeldBatch(b, 4);
  ASSERT_TRUE(out[0].has_value());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_FALSE(out[i].has_value()) << i;
    EXPECT_EQ(out[i].error().code, ErrorCode::kUnavailable) << i;
  }
  auto after = b.commit().Submit(9);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 90);
}

TEST(GroupCommitTest, BatchesTakeTheOldestFirstAndNoMoreThanTheMaximum) {
  HeldBatches b(2);
  auto out = SubmitBehindHeldBatch(b, 5);
  EXPECT_EQ(b.batches(), (std::vector<std::vector<int>>{{0}, {1, 2}, {3, 4}, {5}}));
  for (int i = 0; i <= 5; ++i) {
    ASSERT_TRUE(out[i].has_value()) << i;
    EXPECT_EQ(*out[i], i * 10) << i;
  }
  EXPECT_FALSE(b.overlapped());
}

// A worker whose first batch is held until the test lets it go: what is
// posted meanwhile is run as the next batch, Flush returns only once all
// posted before it has run, and the destructor runs what is still posted.
TEST(BatchWorkerTest, PostedDuringABatchRunNextAndNothingPostedIsLost) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  bool first_in_flight = false;
  std::vector<std::vector<int>> batches;
  {
    BatchWorker<int> worker(8, [&](std::vector<int>& items) {
      std::unique_lock lock(mu);
      batches.push_back(items);
      if (batches.size() == 1) {
        first_in_flight = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
      }
    });
    worker.Post(0);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return first_in_flight; });
    }
    for (int i = 1; i <= 3; ++i) worker.Post(i);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      held = false;
      cv.notify_all();
    });
    worker.Flush();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0}, {1, 2, 3}}));
    }
    release.join();
    for (int i = 4; i <= 5; ++i) worker.Post(i);
  }
  // The worker is gone: what was posted last has run.
  std::vector<int> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace pm
