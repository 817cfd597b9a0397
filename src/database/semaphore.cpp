// The semaphore's queue: threads and suspended coroutines in one arrival order. A unit or an
// expiry is decided under the mutex; a coroutine is handed to its Resumer after the mutex is
// released, since the Resumer may run it at once on another thread.
#include "database/semaphore.h"

#include <cassert>

namespace database {

bool Semaphore::State::takeFree() {
  assert(available >= 0);
  // Nobody waits while a unit is free: a freed unit goes straight to the oldest waiter.
  assert(available == 0 || waiters.empty());
  if (available == 0 || !waiters.empty()) return false;
  --available;
  return true;
}

void Semaphore::State::dequeue(Waiter* waiter) {
  waiters.erase(waiter->place);
  if (waiter->coroutine) suspended.erase(waiter->ticket);
}

void Semaphore::acquire() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.takeFree()) return;
  Waiter self;
  self.place = state.waiters.insert(state.waiters.end(), &self);
  self.granted.wait(lock, [&] { return self.hasUnit; });
}

bool Semaphore::acquireUntil(Clock::time_point deadline) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.takeFree()) return true;
  Waiter self;
  self.place = state.waiters.insert(state.waiters.end(), &self);
  if (self.granted.wait_until(lock, deadline, [&] { return self.hasUnit; })) return true;
  state.waiters.erase(self.place);  // still queued: release() hands units out under the lock
  return false;
}

void Semaphore::release() {
  Waiter* first = nullptr;
  DeadlineTimer::Id expiry = 0;
  {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.waiters.empty()) {
      ++state.available;
      return;
    }
    assert(state.available == 0);  // waiters queue only while no unit is free
    first = state.waiters.front();
    state.dequeue(first);
    assert(!first->hasUnit);
    first->hasUnit = true;
    if (!first->coroutine) {
      first->granted.notify_one();
      return;
    }
    expiry = first->expiry;
  }
  // Only frees the timer's entry early: a callback already running finds the ticket gone.
  DeadlineTimer::shared().cancel(expiry);
  first->resumer->resume(first->coroutine);
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void Semaphore::expire(const std::weak_ptr<State>& weak, std::uint64_t ticket) {
  const std::shared_ptr<State> state = weak.lock();
  if (!state) return;  // the semaphore is gone
  Waiter* waiter = nullptr;
  {
    std::lock_guard lock(state->mutex);
    const auto found = state->suspended.find(ticket);
    if (found == state->suspended.end()) return;  // served before its deadline
    waiter = found->second;
    state->dequeue(waiter);
    assert(!waiter->hasUnit);
  }
  waiter->resumer->resume(waiter->coroutine);
}

bool Semaphore::Acquire::await_ready() {
  if (core::currentResumer() == nullptr) {
    waiter_.hasUnit = semaphore_.acquireUntil(deadline_);
    return true;
  }
  State& state = *semaphore_.state_;
  std::lock_guard lock(state.mutex);
  waiter_.hasUnit = state.takeFree();
  return waiter_.hasUnit || Clock::now() >= deadline_;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> coroutine) {
  const std::shared_ptr<State>& shared = semaphore_.state_;
  State& state = *shared;
  std::lock_guard lock(state.mutex);
  if (state.takeFree()) {
    waiter_.hasUnit = true;
    return false;  // go on at once
  }
  waiter_.coroutine = coroutine;
  waiter_.resumer = core::currentResumer();
  waiter_.place = state.waiters.insert(state.waiters.end(), &waiter_);
  waiter_.ticket = state.nextTicket++;
  state.suspended.emplace(waiter_.ticket, &waiter_);
  waiter_.expiry = DeadlineTimer::shared().schedule(
      deadline_, [weak = std::weak_ptr<State>(shared), ticket = waiter_.ticket] { expire(weak, ticket); });
  // From here, once the mutex is released, a release or the deadline may resume the
  // coroutine on another thread.
  return true;
}

}  // namespace database
