// The database threads: each pooled client's worker, the one thread that makes the client's
// driver calls (waiting for a usable server, starting its session, every command, further
// batches, closing a cursor), and the door by which a request reaches it (Handoff).
//
// Guarantees: a client's jobs run one at a time, in the order handed off, on its worker
// ("db-worker"); the thread lingers a few idle seconds for the next job, then ends, and is
// joined by the next post or by stop(). A request waiting for its step is suspended and holds
// no thread; it is resumed through its Resumer (core/suspension.h) when the step ends or when
// its deadline passes, whichever settles first under the hand-off's lock; after the deadline
// the step runs to its end on the worker, which then runs the caller's clean-up (the client
// goes back to the pool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/deadline_callback.h"
#include "core/suspension.h"
#include "database/deadline.h"

namespace database {

class ClientWorker {
 public:
  static constexpr auto kIdleLinger = std::chrono::seconds(3);

  ClientWorker() = default;
  ~ClientWorker() { stop(); }
  ClientWorker(const ClientWorker&) = delete;
  ClientWorker& operator=(const ClientWorker&) = delete;

  // Queues `job`, starting the thread when the client has none. Not after stop().
  void post(std::function<void()> job);
  // Runs the jobs queued, then ends and joins the thread.
  void stop();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable jobsArrived_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// One step's meeting point between its suspended caller and the worker.
class Handoff {
 public:
  using Job = std::function<bool()>;
  using AfterGivenUp = std::function<void()>;

  // Runs `job` on the worker and resumes `caller` through `resumer` when it ends or at the
  // deadline, whichever settles first; `handoff` (the caller's) is set before either can, and
  // nothing of the caller's is touched once this returns. Read the outcome after the caller
  // is resumed. The deadline runs on the database timer thread (timer_thread.h).
  static void runResuming(std::shared_ptr<Handoff>& handoff, ClientWorker& worker,
                          Deadline deadline, Job job, AfterGivenUp afterGivenUp,
                          std::coroutine_handle<> caller, core::Resumer* resumer);

  // After the caller is resumed: the outcome, settled for good.
  bool givenUp() const;
  bool succeeded() const;

 private:
  // Runs on the worker: the job, then the settling on its side.
  void finishJob(const Job& job, const AfterGivenUp& afterGivenUp);

  mutable std::mutex mutex_;
  bool done_ = false;
  bool givenUp_ = false;
  bool ok_ = false;
  std::coroutine_handle<> caller_;
  core::Resumer* resumer_ = nullptr;
  std::shared_ptr<core::DeadlineCallback> deadlineTimer_;
};

}  // namespace database
