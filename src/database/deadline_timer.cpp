// The deadline timer: callbacks ordered by their time, run outside the lock.
#include "database/deadline_timer.h"

#include <utility>

namespace database {

DeadlineTimer& DeadlineTimer::shared() {
  static DeadlineTimer* timer = new DeadlineTimer();  // lives as long as the process
  return *timer;
}

DeadlineTimer::Id DeadlineTimer::schedule(Clock::time_point at, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const Id id = nextId_++;
  const bool earliest = due_.empty() || at < due_.begin()->first.first;
  due_.emplace(std::make_pair(at, id), std::move(callback));
  byId_.emplace(id, at);
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  } else if (earliest) {
    changed_.notify_one();
  }
  return id;
}

void DeadlineTimer::cancel(Id id) {
  std::lock_guard lock(mutex_);
  const auto found = byId_.find(id);
  if (found == byId_.end()) return;
  due_.erase(std::make_pair(found->second, id));
  byId_.erase(found);
}

void DeadlineTimer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    // A copy: the entry may be cancelled, and its node freed, while this thread waits.
    const Clock::time_point next = first->first.first;
    if (Clock::now() < next) {
      changed_.wait_until(lock, next);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    byId_.erase(first->first.second);
    due_.erase(first);
    lock.unlock();
    callback();
    lock.lock();
  }
}

}  // namespace database
