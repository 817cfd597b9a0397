// The per-client worker thread and the caller's hand-off to it.
#include "database/client_worker.h"

#include <cassert>
#include <thread>
#include <utility>

namespace database {

void ClientWorker::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (!running_) {
    running_ = true;
    std::thread([this] { work(); }).detach();
  }
}

void ClientWorker::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      assert(running_);  // one thread per client at a time
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void Handoff::finishJob(const Job& job, const AfterGivenUp& afterGivenUp) {
  const bool ok = job();
  DeadlineTimer::Id deadlineTimer = 0;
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
    deadlineTimer = deadlineTimer_;
    finished_.notify_one();
  }
  if (caller_) {
    DeadlineTimer::shared().cancel(deadlineTimer);
    resumer_->resume(caller_);
  }
}

bool Handoff::runWaiting(ClientWorker& worker, Deadline deadline, Job job, AfterGivenUp afterGivenUp,
                         bool* givenUp) {
  auto handoff = std::make_shared<Handoff>();
  worker.post([handoff, job = std::move(job), afterGivenUp = std::move(afterGivenUp)] {
    handoff->finishJob(job, afterGivenUp);
  });
  std::unique_lock lock(handoff->mutex_);
  if (!handoff->finished_.wait_until(lock, deadline, [&] { return handoff->done_; })) {
    handoff->givenUp_ = true;
  }
  *givenUp = handoff->givenUp_;
  return handoff->done_ && handoff->ok_;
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
  handoff->deadlineTimer_ = DeadlineTimer::shared().schedule(deadline, [handoff] {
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
