// The workers of the readiness loop: leader and followers around one ready queue. At most one
// worker at a time waits on the epoll set (the poller). It takes a batch of events, queues
// them, keeps the first for itself and wakes one sleeping worker only when more are queued.
// A worker that has served an event takes the next queued one without sleeping, and only with
// the queue empty does it become the poller or sleep. So a busy connection costs no thread
// wake-up per request.
//
// A handler may take long, and then nobody polls or takes the queue. A small monitor looks
// every millisecond while there is work: when queued events have not moved, or nobody has
// polled while events wait in the set, it wakes a sleeping worker, or starts a new one when
// the next look finds no progress either, up to a ceiling of workers. So one connection's slow
// handler never delays another's request by more than a few milliseconds. No thread is
// started while the workers already fill every processor the process may use (running, or
// runnable and waiting for a processor): workers that only wait for a processor look stuck
// too, and one more would only wait with them.
// The monitor sleeps while the server is quiet. Workers above a small floor exit after some
// idle seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace service {

// Workers at most. A handler holds its worker only while it works, a database step included
// (the database layer lets at most 100 run at once), so this leaves room for every step in
// progress and for the quick answers beside them. Without a ceiling, a machine too loaded to
// run the workers keeps them looking stuck, and every second look started one more: under a
// steady soak the threads rose for as long as it lasted, each with its stack and its
// allocator cache.
inline constexpr int kWorkerCeiling = 128;
// Workers kept however quiet the server is.
inline constexpr int kWorkerFloor = 2;

class ReadinessWorkers {
 public:
  // `dispatch` serves the tag of one event of `epollFd`; the caller arms its descriptors for one
  // event at a time, so no tag is served by two workers at once.
  ReadinessWorkers(int epollFd, std::function<void(void*)> dispatch);
  ~ReadinessWorkers();
  ReadinessWorkers(const ReadinessWorkers&) = delete;
  ReadinessWorkers& operator=(const ReadinessWorkers&) = delete;

  // Starts the floor of workers and the monitor; each thread keeps `owner` alive while it runs.
  void start(std::shared_ptr<void> owner);
  // Every thread leaves once it is done with the event in hand; events still queued are dropped.
  void finish();
  // Waits until every thread has left after finish().
  void waitUntilGone();

  // Queues `tag` for a worker, from any thread: a request whose wait outside the set is over.
  void post(void* tag);

 private:
  void work();
  void watch();
  // Under mutex_. False when the system gives no thread now.
  bool startThread(void (ReadinessWorkers::*body)());
  bool eventsWaitInSet() const;
  // Both under mutex_, which they leave while they read the workers' kernel states.
  void rescue(bool mayStartThread, std::unique_lock<std::mutex>& lock);
  bool processorsFilled(std::unique_lock<std::mutex>& lock);

  const int epollFd_;
  const std::function<void(void*)> dispatch_;
  int wakeFd_ = -1;  // readable once finished: the poller leaves the set
  int postFd_ = -1;  // written when work is posted while nobody sleeps: the poller takes it
  std::weak_ptr<void> owner_;  // weak: the owner holds these workers

  std::mutex mutex_;
  std::condition_variable workQueued_;     // sleeping workers
  std::condition_variable monitorWanted_;  // the monitor while the server is quiet
  std::condition_variable gone_;
  std::deque<void*> ready_;
  bool polling_ = false;
  bool finished_ = false;
  bool monitorAsleep_ = false;
  bool monitorRunning_ = false;
  int workers_ = 0;
  int sleeping_ = 0;
  std::vector<pid_t> threadIds_;  // kernel ids of the workers' threads while they run
  const int processors_;
  std::vector<pid_t> lookedAt_;  // the monitor's own copy of threadIds_
  // Progress the monitor compares between its looks.
  std::uint64_t taken_ = 0;
  std::uint64_t polls_ = 0;
};

}  // namespace service
