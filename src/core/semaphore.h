// The request permits: a counting semaphore for suspended coroutines, whose waits end at a
// deadline. Units go to waiters in arrival order: a freed unit is handed straight to the
// longest waiter, so a newcomer never takes it first and no waiter starves while later ones
// are served.
//
// A waiter is a suspended coroutine (co_await acquireBy) and holds no thread: a freed unit, or
// its deadline, hands it to the Resumer that was current when it began to wait
// (suspension.h). The deadlines run on the Asio loop given at construction (the database's
// timer thread). Awaiting with no current Resumer is a programming error: it asserts, and
// fails at once without a unit when assertions are off; it never blocks the thread.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "core/deadline_callback.h"
#include "core/suspension.h"

namespace core {

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  // `timers` runs the waiters' deadlines; it outlives the semaphore.
  Semaphore(int count, asio::io_context* timers)
      : state_(std::make_shared<State>(count)), timers_(timers) {}
  ~Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A free unit, if one is free and nobody waits before the caller; never waits.
  bool tryAcquire();
  void release();

  // How many wait for a unit now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::coroutine_handle<> coroutine;
    Resumer* resumer = nullptr;
    bool hasUnit = false;
    std::list<Waiter*>::iterator place;
    std::uint64_t ticket = 0;  // by which its deadline finds it while it is still queued
    std::shared_ptr<DeadlineCallback> expiry;
  };

  // The count and the queue, shared with the deadline callbacks: a callback may run after its
  // waiter was served, or after the semaphore is gone, and then finds nothing to do.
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

  // A waiter's deadline: hands it back without a unit if it still waits.
  static void expire(const std::weak_ptr<State>& state, std::uint64_t ticket);

 public:
  // `co_await acquireBy(deadline)`: true when a unit came before the deadline.
  class Acquire {
   public:
    Acquire(Semaphore& semaphore, Clock::time_point deadline)
        : semaphore_(semaphore), deadline_(deadline) {}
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
  asio::io_context* timers_;
};

}  // namespace core
