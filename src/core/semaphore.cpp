// The request permits' queue: suspended coroutines in arrival order. A unit or an expiry is
// decided under the mutex; a coroutine is handed to its Resumer after the mutex is released,
// since the Resumer may run it at once on another thread.
#include "core/semaphore.h"

#include <cassert>

namespace core {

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
  suspended.erase(waiter->ticket);
}

bool Semaphore::tryAcquire() {
  std::lock_guard lock(state_->mutex);
  return state_->takeFree();
}

void Semaphore::release() {
  Waiter* first = nullptr;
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
  }
  // Only frees the timer early: a callback already running finds the ticket gone.
  first->expiry->cancel();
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
  assert(currentResumer() != nullptr && "a request permit awaited with no current Resumer");
  if (currentResumer() == nullptr) return true;  // without a unit: nothing could resume it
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
  waiter_.resumer = currentResumer();
  waiter_.place = state.waiters.insert(state.waiters.end(), &waiter_);
  waiter_.ticket = state.nextTicket++;
  state.suspended.emplace(waiter_.ticket, &waiter_);
  waiter_.expiry = DeadlineCallback::start(
      *semaphore_.timers_, deadline_,
      [weak = std::weak_ptr<State>(shared), ticket = waiter_.ticket] { expire(weak, ticket); });
  // From here, once the mutex is released, a release or the deadline may resume the
  // coroutine on another thread.
  return true;
}

}  // namespace core
