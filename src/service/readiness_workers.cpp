// Leader and followers: one poller, one ready queue, sleeping workers woken only for queued
// work, and a monitor for handlers that take long. Every field is guarded by one mutex, held
// only to move tags in and out of the queue and to change who polls.
#include "service/readiness_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SERVICE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVICE_SANITIZED 1
#endif
#endif

namespace service {
namespace {

// Stack of a worker; handlers, the database driver among them, run on it. Sanitizers roughly
// triple stack use.
#ifdef SERVICE_SANITIZED
constexpr std::size_t kWorkerStackSize = 1024 * 1024;
#else
constexpr std::size_t kWorkerStackSize = 256 * 1024;
#endif
// The idle time after which workers above the floor exit.
constexpr auto kIdleWorkerTime = std::chrono::seconds(10);
// Events the poller takes at once.
constexpr int kPollBatch = 64;
// How often the monitor looks while there is work, and so about the longest wait of an event
// behind handlers that take long.
constexpr auto kMonitorInterval = std::chrono::milliseconds(1);

char wakeTag, postTag;

struct ThreadStart {
  ReadinessWorkers* workers;
  void (ReadinessWorkers::*body)();
  std::shared_ptr<void> owner;
};

void* threadMain(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  const std::shared_ptr<void> owner = std::move(start->owner);
  ReadinessWorkers* workers = start->workers;
  const auto body = start->body;
  delete start;
  (workers->*body)();
  return nullptr;
}

int usableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// Whether the thread runs or waits only for a processor ("R" in its kernel state), as opposed
// to sleeping in a system call or on a lock. False when the thread is gone.
bool runsOrWaitsForProcessor(pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t length = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (length <= 0) return false;
  stat[length] = '\0';
  // "id (name) state ...": the name may itself hold parentheses, so the last one ends it.
  const char* nameEnd = std::strrchr(stat, ')');
  return nameEnd && nameEnd[1] == ' ' && nameEnd[2] == 'R';
}

}  // namespace

ReadinessWorkers::ReadinessWorkers(int epollFd, std::function<void(void*)> dispatch)
    : epollFd_(epollFd), dispatch_(std::move(dispatch)), processors_(usableProcessors()) {
  lookedAt_.reserve(kWorkerCeiling);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wakeTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
  postFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  event.data.ptr = &postTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, postFd_, &event);
}

ReadinessWorkers::~ReadinessWorkers() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (postFd_ >= 0) ::close(postFd_);
}

void ReadinessWorkers::start(std::shared_ptr<void> owner) {
  std::lock_guard lock(mutex_);
  owner_ = owner;
  for (int i = 0; i < kWorkerFloor; ++i) startThread(&ReadinessWorkers::work);
  monitorRunning_ = startThread(&ReadinessWorkers::watch);
}

bool ReadinessWorkers::startThread(void (ReadinessWorkers::*body)()) {
  auto* start = new ThreadStart{this, body, owner_.lock()};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, threadMain, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete start;
    return false;
  }
  if (body == &ReadinessWorkers::work) ++workers_;
  return true;
}

void ReadinessWorkers::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ready_.clear();
  }
  workQueued_.notify_all();
  monitorWanted_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void ReadinessWorkers::waitUntilGone() {
  std::unique_lock lock(mutex_);
  gone_.wait(lock, [this] { return workers_ == 0 && !monitorRunning_; });
}

void ReadinessWorkers::post(void* tag) {
  bool wakePoller = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    ready_.push_back(tag);
    if (sleeping_ > 0) {
      workQueued_.notify_one();
    } else {
      // Every worker is polling or busy: the poller takes the queue once it wakes, and the
      // monitor rescues the queue when the busy ones stay busy.
      wakePoller = polling_;
      if (monitorAsleep_) {
        monitorAsleep_ = false;
        monitorWanted_.notify_one();
      }
    }
  }
  if (wakePoller) {
    const std::uint64_t one = 1;
    (void)!::write(postFd_, &one, sizeof one);
  }
}

void ReadinessWorkers::work() {
  std::unique_lock lock(mutex_);
  const pid_t self = ::gettid();
  threadIds_.push_back(self);
  epoll_event events[kPollBatch];
  while (!finished_) {
    if (!ready_.empty()) {
      void* tag = ready_.front();
      ready_.pop_front();
      ++taken_;
      const bool helpWanted = !ready_.empty() && sleeping_ > 0;
      lock.unlock();
      if (helpWanted) workQueued_.notify_one();
      dispatch_(tag);
      lock.lock();
    } else if (!polling_) {
      polling_ = true;
      lock.unlock();
      const int count = ::epoll_wait(epollFd_, events, kPollBatch, -1);
      lock.lock();
      assert(polling_);  // only the poller ends its turn
      polling_ = false;
      ++polls_;
      for (int i = 0; i < count; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &postTag) {
          std::uint64_t posts = 0;
          (void)!::read(postFd_, &posts, sizeof posts);
        } else if (tag != &wakeTag) {
          ready_.push_back(tag);
        }
      }
      if (count > 0 && monitorAsleep_) {
        monitorAsleep_ = false;
        monitorWanted_.notify_one();
      }
    } else {
      ++sleeping_;
      const bool woken = workQueued_.wait_for(lock, kIdleWorkerTime, [this] {
        return finished_ || !ready_.empty() || !polling_;
      });
      --sleeping_;
      assert(sleeping_ >= 0);
      if (!woken && workers_ > kWorkerFloor) break;
    }
  }
  threadIds_.erase(std::find(threadIds_.begin(), threadIds_.end(), self));
  --workers_;
  // A worker counts from its start, and is listed only once its thread runs.
  assert(workers_ >= 0 && threadIds_.size() <= static_cast<std::size_t>(workers_));
  gone_.notify_all();
}

// Looks every interval while there is work; sleeps once a look finds the server quiet (someone
// polls, nothing is queued, nothing came in since the last look) until a poller takes events.
void ReadinessWorkers::watch() {
  std::unique_lock lock(mutex_);
  std::uint64_t takenBefore = taken_;
  std::uint64_t pollsBefore = polls_;
  int stuckLooks = 0;
  while (!finished_) {
    // A queue only fills right before its filler takes from it, so a queue that has not moved
    // since the last look has waited a whole interval.
    const bool queueStuck = !ready_.empty() && taken_ == takenBefore;
    const bool nobodyPolled = !polling_ && polls_ == pollsBefore;
    const bool quiet = ready_.empty() && polling_ && polls_ == pollsBefore;
    takenBefore = taken_;
    pollsBefore = polls_;
    // Workers that the machine's load keeps off the processor look stuck too: a new thread is
    // started only when a second look in a row finds no progress.
    stuckLooks = queueStuck || (nobodyPolled && eventsWaitInSet()) ? stuckLooks + 1 : 0;
    if (stuckLooks > 0) rescue(stuckLooks > 1, lock);
    if (quiet) {
      monitorAsleep_ = true;
      monitorWanted_.wait(lock, [this] { return finished_ || !monitorAsleep_; });
      takenBefore = taken_;
      pollsBefore = polls_;
    } else {
      monitorWanted_.wait_for(lock, kMonitorInterval);
    }
  }
  monitorRunning_ = false;
  gone_.notify_all();
}

bool ReadinessWorkers::eventsWaitInSet() const {
  pollfd set{epollFd_, POLLIN, 0};
  return ::poll(&set, 1, 0) > 0;
}

// Every worker is held by work that takes long: a sleeping one takes over, or a new one when
// a processor is left for it.
void ReadinessWorkers::rescue(bool mayStartThread, std::unique_lock<std::mutex>& lock) {
  if (sleeping_ == 0 && mayStartThread && workers_ < kWorkerCeiling && processorsFilled(lock)) {
    return;
  }
  if (sleeping_ > 0) {
    workQueued_.notify_one();
  } else if (mayStartThread && workers_ < kWorkerCeiling && !finished_) {
    startThread(&ReadinessWorkers::work);
  }
}

bool ReadinessWorkers::processorsFilled(std::unique_lock<std::mutex>& lock) {
  if (workers_ < processors_) return false;
  // A worker started whose thread has not run yet waits for a processor too.
  int running = workers_ - static_cast<int>(threadIds_.size());
  if (running >= processors_) return true;
  lookedAt_ = threadIds_;
  lock.unlock();
  for (const pid_t id : lookedAt_) {
    if (runsOrWaitsForProcessor(id) && ++running == processors_) break;
  }
  lock.lock();
  return running >= processors_;
}

}  // namespace service
