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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/suspension.h"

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

// One step's meeting point between its suspended caller and the worker. Whichever settles it
// first, the job's end (on the worker) or expire() (the deadline, on the caller's loop), resumes
// the caller, once; the decision is one atomic exchange, so neither side takes a lock or wakes a
// thread of its own to make it.
class Handoff {
 public:
  using Job = std::function<bool()>;
  using AfterGivenUp = std::function<void()>;

  // A step of `caller`, to be resumed through `resumer`. Arm its deadline (expire()) before
  // run(): once run() has posted the job, the caller may be resumed at any moment.
  Handoff(std::coroutine_handle<> caller, core::Resumer* resumer);

  // Runs `job` on the worker; when it ends first, the caller is resumed with its outcome, and
  // when the deadline came first, the worker runs `afterGivenUp` (the caller's clean-up) after
  // it. Nothing of the caller's is touched once this returns.
  static void run(std::shared_ptr<Handoff> handoff, ClientWorker& worker, Job job,
                  AfterGivenUp afterGivenUp);

  // The deadline: gives the step up and resumes the caller, unless the job's end settled it
  // already. Callable from any thread; true when it gave the step up.
  bool expire();

  // After the caller is resumed: the outcome, settled for good.
  bool givenUp() const;
  bool succeeded() const;

 private:
  enum Settled : int { kPending, kDone, kGivenUp };

  // Runs on the worker: the job, then the settling on its side.
  void finishJob(const Job& job, const AfterGivenUp& afterGivenUp);

  std::atomic<int> settled_{kPending};
  bool ok_ = false;  // written before kDone is published
  std::coroutine_handle<> caller_;
  core::Resumer* resumer_;
};

}  // namespace database
