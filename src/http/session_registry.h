// SessionRegistry: the open sessions of one server, so that a stop reaches
// the idle ones (http_server.cc, session.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace pm::http::internal {

// What a stop asks of a session, whatever its stream: to close once it is
// idle, on its own thread; and since when it has been idle.
class StopTarget {
 public:
  virtual ~StopTarget() = default;
  virtual void PostStopWhenIdle() = 0;
  // When it began to wait for a request (steady clock ticks), or 0 while it
  // has one under way (or a handshake). Read from any thread.
  virtual int64_t IdleSince() const = 0;
};

// The open sessions, so that a stop reaches the idle ones. A session adds
// itself when it starts and removes itself when it is destroyed; from the
// stop on, the last one to go calls the stop's `all_closed`.
class SessionRegistry {
 public:
  using Entry = std::list<std::weak_ptr<StopTarget>>::iterator;

  Entry Add(std::weak_ptr<StopTarget> session) {
    MutexLock lock(mu_);
    return sessions_.insert(sessions_.end(), std::move(session));
  }

  void Remove(Entry entry) {
    std::function<void()> notify;
    {
      MutexLock lock(mu_);
      sessions_.erase(entry);
      if (stopping_.load() && sessions_.empty()) notify = all_closed_;
    }
    if (notify) notify();
  }

  // Read on every answer, so without the lock; set under it, so that a
  // session added after the stop sees it.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // From here on every answer closes its connection. Set before the
  // listener takes the connections waiting in its queue, so that a request
  // among them cannot be answered as if no stop had come.
  void MarkStopping() {
    MutexLock lock(mu_);
    stopping_.store(true, std::memory_order_release);
  }

  // Asks every open session to close when idle. `all_closed` is called (on
  // any thread) once none is left, at once when there is none.
  void Stop(std::function<void()> all_closed) {
    std::vector<std::shared_ptr<StopTarget>> open;
    {
      MutexLock lock(mu_);
      stopping_.store(true, std::memory_order_release);
      all_closed_ = all_closed;
      for (auto& weak : sessions_) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
      }
      if (sessions_.empty()) all_closed();
    }
    for (auto& session : open) session->PostStopWhenIdle();
  }

  // Asks the session that has waited longest for a request to close, when
  // one waits; gives whether there was one. A walk over every session, for
  // when the connections' places have run out and a client waits for one.
  bool CloseLongestIdle() {
    // Held until the lock is let go: a session whose last owner is this
    // walk removes itself, under the lock, when it goes.
    std::vector<std::shared_ptr<StopTarget>> open;
    StopTarget* oldest = nullptr;
    {
      MutexLock lock(mu_);
      open.reserve(sessions_.size());
      int64_t since = 0;
      for (auto& weak : sessions_) {
        auto session = weak.lock();
        if (session == nullptr) continue;
        const int64_t idle = session->IdleSince();
        if (idle != 0 && (since == 0 || idle < since)) {
          since = idle;
          oldest = session.get();
        }
        open.push_back(std::move(session));
      }
    }
    if (oldest == nullptr) return false;
    oldest->PostStopWhenIdle();
    return true;
  }

 private:
  Mutex mu_;
  std::list<std::weak_ptr<StopTarget>> sessions_ GUARDED_BY(mu_);
  std::function<void()> all_closed_ GUARDED_BY(mu_);
  std::atomic<bool> stopping_{false};
};

}  // namespace pm::http::internal
