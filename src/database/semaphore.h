// A counting semaphore whose waits can end at a deadline: the pool's request slots and the
// permits for opening connections. Units go to waiters in arrival order: a freed unit is handed
// straight to the longest waiter, so a newcomer never takes it first and no waiter starves
// while later ones are served.
//
// A waiter is a thread (acquire, acquireUntil) or a suspended coroutine (co_await acquireBy).
// A coroutine waits without a thread: a freed unit, or its deadline, hands it to the Resumer
// that was current when it began to wait (service/suspension.h), which puts it back to work.
// One timer thread per semaphore, started with the first such wait, ends the waits that reach
// their deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "service/suspension.h"

namespace database {

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Semaphore(int count) : available_(count) {}
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire();
  // False when no unit came before the deadline.
  bool acquireUntil(Clock::time_point deadline);
  void release();

  // How many wait for a unit now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    // A thread waits on `granted`; a coroutine has `coroutine` and `resumer` set.
    std::condition_variable granted;
    std::coroutine_handle<> coroutine;
    service::Resumer* resumer = nullptr;
    bool hasUnit = false;
    std::list<Waiter*>::iterator place;
    std::multimap<Clock::time_point, Waiter*>::iterator expiry;
  };

 public:
  // `co_await acquireBy(deadline)`: true when a unit came before the deadline. Without a
  // current Resumer the caller's thread waits, as acquireUntil does.
  class Acquire {
   public:
    Acquire(Semaphore& semaphore, Clock::time_point deadline) : semaphore_(semaphore), deadline_(deadline) {}
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> coroutine);
    bool await_resume() const { return waiter_.hasUnit; }

   private:
    Semaphore& semaphore_;
    Clock::time_point deadline_;
    Waiter waiter_;
  };
  Acquire acquireBy(Clock::time_point deadline) { return Acquire(*this, deadline); }

 private:
  // A free unit goes to a newcomer only when nobody is queued before it.
  bool takeFree();
  // Under mutex_: takes the oldest waiter out of the queue, granted or not.
  void dequeue(Waiter* waiter);
  void expireWaits();

  mutable std::mutex mutex_;
  std::list<Waiter*> waiters_;  // oldest first
  int available_;

  // Deadlines of the coroutines in waiters_, for the timer thread.
  std::multimap<Clock::time_point, Waiter*> expiries_;
  std::condition_variable expiriesChanged_;
  std::thread timer_;
  bool closing_ = false;
};

}  // namespace database
