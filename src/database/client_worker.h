// The per-client worker: the thread that runs a pooled client's driver work when that work may
// take longer than its caller may wait (a connection handshake, which must not be cut short,
// or the driver's retry of a write), and the hand-off between the caller and that thread.
//
// Guarantees: a worker thread exists only while its client has jobs, so threads follow the
// database work in progress; a client's jobs run one at a time, in the order handed off. The
// caller never waits past its deadline: whichever comes first under the hand-off's lock, the
// job's end or the deadline, settles the hand-off; after the deadline the job runs to its end
// on the worker, which then runs the caller's clean-up (the client goes back to the pool).
#pragma once

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "database/deadline.h"
#include "database/deadline_timer.h"
#include "core/suspension.h"

namespace database {

class ClientWorker {
 public:
  // Queues `job`, starting the thread when the client has none.
  void post(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
};

// One job's meeting point between its caller and the worker.
class Handoff {
 public:
  using Job = std::function<bool()>;
  using AfterGivenUp = std::function<void()>;

  // Runs `job` on the worker while the calling thread waits until the deadline at most. True
  // when the job ended in time and returned true; givenUp() tells a deadline from a failure.
  static bool runWaiting(ClientWorker& worker, Deadline deadline, Job job, AfterGivenUp afterGivenUp,
                         bool* givenUp);

  // Runs `job` on the worker and resumes `caller` through `resumer` when it ends or at the
  // deadline, whichever settles first; `handoff` (the caller's) is set before either can, and
  // nothing of the caller's is touched once this returns. Read the outcome after the caller
  // is resumed.
  static void runResuming(std::shared_ptr<Handoff>& handoff, ClientWorker& worker, Deadline deadline,
                          Job job, AfterGivenUp afterGivenUp, std::coroutine_handle<> caller,
                          core::Resumer* resumer);

  // After the caller is resumed (or its wait ended): the outcome, settled for good.
  bool givenUp() const;
  bool succeeded() const;

 private:
  // Runs on the worker: the job, then the settling on its side.
  void finishJob(const Job& job, const AfterGivenUp& afterGivenUp);

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool givenUp_ = false;
  bool ok_ = false;
  std::coroutine_handle<> caller_;  // a suspended caller, with its Resumer
  core::Resumer* resumer_ = nullptr;
  DeadlineTimer::Id deadlineTimer_ = 0;
};

}  // namespace database
