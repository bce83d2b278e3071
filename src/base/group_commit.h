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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pm {

template <typename Item, typename Outcome>
class GroupCommit {
 public:
  using Run = std::function<std::vector<Outcome>(std::vector<Item>& items)>;

  GroupCommit(size_t max_batch, Run run)
      : max_batch_(max_batch == 0 ? 1 : max_batch), run_(std::move(run)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  Outcome Submit(Item item) EXCLUDES(mu_) {
    Waiter mine{std::move(item), std::nullopt};
    mu_.Lock();
    waiting_.push_back(&mine);
    while (true) {
      while (!mine.outcome.has_value() && running_) done_.Wait(mu_);
      if (mine.outcome.has_value()) break;
      // No batch in flight and this item not yet run: this caller runs the
      // next batch (its own item is in it unless max_batch wait before it).
      running_ = true;
      std::vector<Waiter*> batch;
      while (!waiting_.empty() && batch.size() < max_batch_) {
        batch.push_back(waiting_.front());
        waiting_.pop_front();
      }
      mu_.Unlock();
      std::vector<Item> items;
      items.reserve(batch.size());
      for (Waiter* w : batch) items.push_back(std::move(w->item));
      std::vector<Outcome> outcomes = run_(items);
      // A run that loses track of its items would leave callers waiting
      // for ever.
      if (outcomes.size() != batch.size()) std::abort();
      mu_.Lock();
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome.emplace(std::move(outcomes[i]));
      running_ = false;
      done_.SignalAll();
    }
    Outcome outcome = std::move(*mine.outcome);
    mu_.Unlock();
    return outcome;
  }

  // The items waiting for a batch (not those of the batch in flight).
  size_t Waiting() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waiting_.size();
  }

 private:
  struct Waiter {
    Item item;
    std::optional<Outcome> outcome;
  };

  const size_t max_batch_;
  const Run run_;
  Mutex mu_;
  // Signalled when a batch ends: its outcomes are set, the next may start.
  CondVar done_;
  std::deque<Waiter*> waiting_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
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
      MutexLock lock(mu_);
      stopping_ = true;
    }
    changed_.SignalAll();
    thread_.join();
  }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  void Post(Item item) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      posted_.push_back(std::move(item));
      ++posted_count_;
    }
    changed_.SignalAll();
  }

  // Waits until every item posted before the call has been run.
  void Flush() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const uint64_t target = posted_count_;
    while (run_count_ < target) changed_.Wait(mu_);
  }

 private:
  void Work() EXCLUDES(mu_) {
    mu_.Lock();
    while (true) {
      while (posted_.empty() && !stopping_) changed_.Wait(mu_);
      if (posted_.empty()) {  // stopping, nothing left
        mu_.Unlock();
        return;
      }
      std::vector<Item> batch;
      while (!posted_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(posted_.front()));
        posted_.pop_front();
      }
      mu_.Unlock();
      run_(batch);
      mu_.Lock();
      run_count_ += batch.size();
      changed_.SignalAll();
    }
  }

  const size_t max_batch_;
  const Run run_;
  Mutex mu_;
  // Signalled when an item is posted, a batch has run, or the stop.
  CondVar changed_;
  std::deque<Item> posted_ GUARDED_BY(mu_);
  uint64_t posted_count_ GUARDED_BY(mu_) = 0;
  uint64_t run_count_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;          // last: its thread uses the members above
};

}  // namespace pm
