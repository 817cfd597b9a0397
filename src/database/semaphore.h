// A counting semaphore whose waits can end at a deadline: the pool's request slots and the
// permits for opening connections. Units go to waiters in arrival order: a freed unit is handed
// straight to the longest waiter, so a newcomer never takes it first and no waiter starves
// while later ones are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace database {

class Semaphore {
 public:
  explicit Semaphore(int count) : available_(count) {}

  void acquire() {
    std::unique_lock lock(mutex_);
    if (takeFree()) return;
    Waiter self;
    waiters_.push_back(&self);
    self.granted.wait(lock, [&] { return self.hasUnit; });
  }

  // False when no unit came before the deadline.
  bool acquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (takeFree()) return true;
    Waiter self;
    const auto place = waiters_.insert(waiters_.end(), &self);
    if (self.granted.wait_until(lock, deadline, [&] { return self.hasUnit; })) return true;
    waiters_.erase(place);  // still queued: release() hands units out under the lock
    return false;
  }

  void release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->hasUnit = true;
    first->granted.notify_one();
  }

  // How many wait for a unit now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  // A free unit goes to a newcomer only when nobody is queued before it.
  bool takeFree() {
    if (available_ == 0 || !waiters_.empty()) return false;
    --available_;
    return true;
  }

  struct Waiter {
    std::condition_variable granted;
    bool hasUnit = false;
  };

  mutable std::mutex mutex_;
  std::list<Waiter*> waiters_;  // oldest first
  int available_;
};

}  // namespace database
