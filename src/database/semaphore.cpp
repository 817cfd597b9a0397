// The semaphore's queue: threads and suspended coroutines in one arrival order. A unit or an
// expiry is decided under the mutex; a coroutine is handed to its Resumer after the mutex is
// released, since the Resumer may run it at once on another thread.
#include "database/semaphore.h"

#include <cassert>
#include <vector>

namespace database {

Semaphore::~Semaphore() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  expiriesChanged_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool Semaphore::takeFree() {
  assert(available_ >= 0);
  // Nobody waits while a unit is free: a freed unit goes straight to the oldest waiter.
  assert(available_ == 0 || waiters_.empty());
  if (available_ == 0 || !waiters_.empty()) return false;
  --available_;
  return true;
}

void Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  if (takeFree()) return;
  Waiter self;
  self.place = waiters_.insert(waiters_.end(), &self);
  self.granted.wait(lock, [&] { return self.hasUnit; });
}

bool Semaphore::acquireUntil(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (takeFree()) return true;
  Waiter self;
  self.place = waiters_.insert(waiters_.end(), &self);
  if (self.granted.wait_until(lock, deadline, [&] { return self.hasUnit; })) return true;
  waiters_.erase(self.place);  // still queued: release() hands units out under the lock
  return false;
}

void Semaphore::dequeue(Waiter* waiter) {
  waiters_.erase(waiter->place);
  if (waiter->coroutine) expiries_.erase(waiter->expiry);
}

void Semaphore::release() {
  Waiter* first = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    assert(available_ == 0);  // waiters queue only while no unit is free
    first = waiters_.front();
    dequeue(first);
    assert(!first->hasUnit);
    first->hasUnit = true;
    if (!first->coroutine) {
      first->granted.notify_one();
      return;
    }
  }
  first->resumer->resume(first->coroutine);
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool Semaphore::Acquire::await_ready() {
  if (service::currentResumer() == nullptr) {
    waiter_.hasUnit = semaphore_.acquireUntil(deadline_);
    return true;
  }
  std::lock_guard lock(semaphore_.mutex_);
  waiter_.hasUnit = semaphore_.takeFree();
  return waiter_.hasUnit || Clock::now() >= deadline_;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> coroutine) {
  Semaphore& s = semaphore_;
  std::lock_guard lock(s.mutex_);
  if (s.takeFree()) {
    waiter_.hasUnit = true;
    return false;  // go on at once
  }
  waiter_.coroutine = coroutine;
  waiter_.resumer = service::currentResumer();
  waiter_.place = s.waiters_.insert(s.waiters_.end(), &waiter_);
  const bool earliest = s.expiries_.empty() || deadline_ < s.expiries_.begin()->first;
  waiter_.expiry = s.expiries_.emplace(deadline_, &waiter_);
  if (!s.timer_.joinable()) {
    s.timer_ = std::thread([&s] { s.expireWaits(); });
  } else if (earliest) {
    s.expiriesChanged_.notify_one();
  }
  // From here a release or the timer may resume the coroutine on another thread.
  return true;
}

// The timer thread: hands every coroutine whose deadline has come back, without a unit.
void Semaphore::expireWaits() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (expiries_.empty()) {
      expiriesChanged_.wait(lock);
      continue;
    }
    const Clock::time_point next = expiries_.begin()->first;
    if (Clock::now() < next) {
      expiriesChanged_.wait_until(lock, next);
      continue;
    }
    std::vector<Waiter*> expired;
    while (!expiries_.empty() && expiries_.begin()->first <= Clock::now()) {
      Waiter* waiter = expiries_.begin()->second;
      dequeue(waiter);
      assert(!waiter->hasUnit);
      expired.push_back(waiter);
    }
    lock.unlock();
    for (Waiter* waiter : expired) waiter->resumer->resume(waiter->coroutine);
    lock.lock();
  }
}

}  // namespace database
