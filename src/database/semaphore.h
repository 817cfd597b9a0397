// A counting semaphore whose waits can end at a deadline: the pool's request slots and the
// permits for opening connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace database {

class Semaphore {
 public:
  explicit Semaphore(int count) : available_(count) {}

  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return available_ > 0; });
    --available_;
  }
  // False when no unit was free before the deadline.
  bool acquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_until(lock, deadline, [this] { return available_ > 0; })) return false;
    --available_;
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++available_;
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int available_;
};

}  // namespace database
