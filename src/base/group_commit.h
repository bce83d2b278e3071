// GroupCommit: runs one kind of operation in batches, one batch at a time.
// A caller hands its item to Submit and waits for the item's outcome. While
// a batch is in flight the items handed in wait, and when it ends one of
// their callers runs them together as the next batch (the oldest first, at
// most max_batch; the rest wait for the batch after). So under concurrency
// a batch costs one round trip however many callers it serves, and alone a
// caller runs its own item at once.
//
//   GroupCommit<Key, Status> unlocks(100, [&](std::vector<Key>& keys) {
//     return DeleteAll(keys);  // one Status per key, in order
//   });
//   Status st = unlocks.Submit(key);
//
// run is called with the mutex let go, by one caller at a time, so state
// that only run touches needs no lock of its own. It gives exactly one
// outcome per item, in the items' order: a batch that fails as a whole
// gives every item that failure.
//
// BatchWorker: the same for a step whose callers need not wait for it: Post
// hands the item over and returns, and a thread of the worker's own runs
// what was posted meanwhile as one batch (at most max_batch), one batch at
// a time, in the order posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace pm {

template <typename Item, typename Outcome>
class GroupCommit {
 public:
  using Run = std::function<std::vector<Outcome>(std::vector<Item>& items)>;

  GroupCommit(size_t max_batch, Run run)
      : max_batch_(max_batch == 0 ? 1 : max_batch), run_(std::move(run)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  Outcome Submit(Item item) {
    Waiter mine{std::move(item), std::nullopt};
    std::unique_lock lock(mu_);
    waiting_.push_back(&mine);
    while (true) {
      done_.wait(lock, [&] { return mine.outcome.has_value() || !running_; });
      if (mine.outcome.has_value()) break;
      // No batch in flight and this item not yet run: this caller runs the
      // next batch (its own item is in it unless max_batch wait before it).
      running_ = true;
      std::vector<Waiter*> batch;
      while (!waiting_.empty() && batch.size() < max_batch_) {
        batch.push_back(waiting_.front());
        waiting_.pop_front();
      }
      lock.unlock();
      std::vector<Item> items;
      items.reserve(batch.size());
      for (Waiter* w : batch) items.push_back(std::move(w->item));
      std::vector<Outcome> outcomes = run_(items);
      // A run that loses track of its items would leave callers waiting
      // for ever.
      if (outcomes.size() != batch.size()) std::abort();
      lock.lock();
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome.emplace(std::move(outcomes[i]));
      running_ = false;
      done_.notify_all();
    }
    return std::move(*mine.outcome);
  }

  // The items waiting for a batch (not those of the batch in flight).
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  struct Waiter {
    Item item;
    std::optional<Outcome> outcome;
  };

  const size_t max_batch_;
  const Run run_;
  std::mutex mu_;
  std::condition_variable done_;
  std::deque<Waiter*> waiting_;  // under mu_
  bool running_ = false;         // under mu_
};

template <typename Item>
class BatchWorker {
 public:
  using Run = std::function<void(std::vector<Item>& items)>;

  // Starts the worker's thread.
  BatchWorker(size_t max_batch, Run run)
      : max_batch_(max_batch == 0 ? 1 : max_batch),
        run_(std::move(run)),
        thread_([this] { Work(); }) {}
  // Runs what is still posted, then ends the thread.
  ~BatchWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  void Post(Item item) {
    {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(item));
      ++posted_count_;
    }
    changed_.notify_all();
  }

  // Waits until every item posted before the call has been run.
  void Flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = posted_count_;
    changed_.wait(lock, [&] { return run_count_ >= target; });
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return !posted_.empty() || stopping_; });
      if (posted_.empty()) return;  // stopping, nothing left
      std::vector<Item> batch;
      while (!posted_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(posted_.front()));
        posted_.pop_front();
      }
      lock.unlock();
      run_(batch);
      lock.lock();
      run_count_ += batch.size();
      changed_.notify_all();
    }
  }

  const size_t max_batch_;
  const Run run_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> posted_;     // under mu_
  uint64_t posted_count_ = 0;   // under mu_
  uint64_t run_count_ = 0;      // under mu_
  bool stopping_ = false;       // under mu_
  std::thread thread_;          // last: its thread uses the members above
};

}  // namespace pm
