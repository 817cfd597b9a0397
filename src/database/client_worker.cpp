// The per-client worker thread and the caller's hand-off to it.
#include "database/client_worker.h"

#include <pthread.h>

#include <cassert>
#include <utility>

#include "database/timer_thread.h"

namespace database {

void ClientWorker::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  assert(!stopping_ && "the database was called after closeClientPool");
  jobs_.push_back(std::move(job));
  if (running_) {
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

void Handoff::finishJob(const Job& job, const AfterGivenUp& afterGivenUp) {
  const bool ok = job();
  {
    std::unique_lock lock(mutex_);
    assert(!done_);  // the job settles once
    if (givenUp_) {
      lock.unlock();
      afterGivenUp();  // the caller left at its deadline; its clean-up is the worker's now
      return;
    }
    done_ = true;
    ok_ = ok;
  }
  deadlineTimer_->cancel();
  resumer_->resume(caller_);
}

void Handoff::runResuming(std::shared_ptr<Handoff>& callerHandoff, ClientWorker& worker,
                          Deadline deadline, Job job, AfterGivenUp afterGivenUp,
                          std::coroutine_handle<> caller, core::Resumer* resumer) {
  assert(caller && resumer);
  const auto handoff = std::make_shared<Handoff>();
  callerHandoff = handoff;
  handoff->caller_ = caller;
  handoff->resumer_ = resumer;
  // Both sides are set up under the hand-off's lock, so neither can settle (and resume the
  // caller, which may free its awaiter and its lease) before both exist.
  std::lock_guard setUp(handoff->mutex_);
  worker.post([handoff, job = std::move(job), afterGivenUp = std::move(afterGivenUp)] {
    handoff->finishJob(job, afterGivenUp);
  });
  handoff->deadlineTimer_ = core::DeadlineCallback::start(databaseTimers(), deadline, [handoff] {
    {
      std::lock_guard lock(handoff->mutex_);
      if (handoff->done_) return;
      handoff->givenUp_ = true;
    }
    handoff->resumer_->resume(handoff->caller_);
  });
}

bool Handoff::givenUp() const {
  std::lock_guard lock(mutex_);
  return givenUp_;
}

bool Handoff::succeeded() const {
  std::lock_guard lock(mutex_);
  assert(done_ || givenUp_);  // read only once settled
  return done_ && ok_;
}

}  // namespace database
