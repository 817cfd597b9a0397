// A counting semaphore whose waits can end at a deadline: the pool's request slots and the
// permits for opening connections. Units go to waiters in arrival order: a freed unit is handed
// straight to the longest waiter, so a newcomer never takes it first and no waiter starves
// while later ones are served.
//
// A waiter is a thread (acquire, acquireUntil) or a suspended coroutine (co_await acquireBy).
// A coroutine waits without a thread: a freed unit, or its deadline, hands it to the Resumer
// that was current when it began to wait (core/suspension.h), which puts it back to work.
// The process-wide deadline timer (deadline_timer.h) ends the waits that reach their deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "database/deadline_timer.h"
#include "core/suspension.h"

namespace database {

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Semaphore(int count) : state_(std::make_shared<State>(count)) {}
  ~Semaphore() = default;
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
    // A thread waits on `granted`; a coroutine has `coroutine` and `resumer` set, and the
    // ticket by which its deadline's callback finds it while it is still queued.
    std::condition_variable granted;
    std::coroutine_handle<> coroutine;
    core::Resumer* resumer = nullptr;
    bool hasUnit = false;
    std::list<Waiter*>::iterator place;
    std::uint64_t ticket = 0;
    DeadlineTimer::Id expiry = 0;
  };

  // The count and the queue, shared with the deadline callbacks of suspended waiters: a
  // callback may run after its waiter was served, or after the semaphore is gone, and then
  // finds nothing to do.
  struct State {
    explicit State(int count) : available(count) {}
    // A free unit goes to a newcomer only when nobody is queued before it.
    bool takeFree();
    // Under mutex: takes a waiter out of the queue, granted or not.
    void dequeue(Waiter* waiter);

    std::mutex mutex;
    std::list<Waiter*> waiters;  // oldest first
    int available;
    std::map<std::uint64_t, Waiter*> suspended;  // by ticket
    std::uint64_t nextTicket = 1;
  };

  // A suspended waiter's deadline: hands it back without a unit if it still waits.
  static void expire(const std::weak_ptr<State>& state, std::uint64_t ticket);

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
  std::shared_ptr<State> state_;
};

}  // namespace database
