#include "core/work_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace core {
namespace {
WorkPool* gPool = nullptr;
// The niceness of the pool's threads: a tenth of a loop's share of a contended processor.
constexpr int kPoolNiceness = 10;
}  // namespace

WorkPool::WorkPool(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "work-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      // The pool's work is never what a client waits on first: when processors are short,
      // the loops (cheap answers, reading bodies) run before it.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPoolNiceness);
      serve();
    });
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  queued_.notify_one();
}

void WorkPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return closing_ || !work_.empty(); });
    if (work_.empty()) return;  // closing, and nothing left
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

WorkPool* workPool() { return gPool; }

WorkPoolScope::WorkPoolScope(WorkPool* pool) { gPool = pool; }
WorkPoolScope::~WorkPoolScope() { gPool = nullptr; }

}  // namespace core
