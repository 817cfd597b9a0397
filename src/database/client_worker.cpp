// The per-client worker thread and the caller's hand-off to it.
#include "database/client_worker.h"

#include <pthread.h>

#include <cassert>
#include <utility>

#include "database/driver_threads.h"

namespace database {

void ClientWorker::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  assert(!stopping_ && "the database was called after closeClientPool");
  jobs_.push_back(std::move(job));
  if (running_) {
    // Woken after the lock is released, so that the worker does not wake only to wait for it.
    lock.unlock();
    jobsArrived_.notify_one();
    return;
  }
  // The last thread ended its loop (running_ was cleared as it left): join what is left of it.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { work(); });
}

void ClientWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobsArrived_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void ClientWorker::work() {
  pthread_setname_np(pthread_self(), "db-worker");
  const DriverThreadScope driverThread;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      jobsArrived_.wait_for(lock, kIdleLinger, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) {
        running_ = false;  // idle long enough, or stopping
        return;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

Handoff::Handoff(std::coroutine_handle<> caller, core::Resumer* resumer)
    : caller_(caller), resumer_(resumer) {
  assert(caller && resumer);
}

void Handoff::finishJob(const Job& job, const AfterGivenUp& afterGivenUp) {
  ok_ = job();
  int expected = kPending;
  if (!settled_.compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) {
    assert(expected == kGivenUp);  // the job settles once
    afterGivenUp();  // the caller left at its deadline; its clean-up is the worker's now
    return;
  }
  resumer_->resume(caller_);
}

void Handoff::run(std::shared_ptr<Handoff> handoff, ClientWorker& worker, Job job,
                  AfterGivenUp afterGivenUp) {
  worker.post([handoff = std::move(handoff), job = std::move(job),
               afterGivenUp = std::move(afterGivenUp)] { handoff->finishJob(job, afterGivenUp); });
}

bool Handoff::expire() {
  int expected = kPending;
  if (!settled_.compare_exchange_strong(expected, kGivenUp, std::memory_order_acq_rel))
    return false;
  resumer_->resume(caller_);
  return true;
}

bool Handoff::givenUp() const { return settled_.load(std::memory_order_acquire) == kGivenUp; }

bool Handoff::succeeded() const {
  const int settled = settled_.load(std::memory_order_acquire);
  assert(settled != kPending);  // read only once settled
  return settled == kDone && ok_;
}

}  // namespace database
