// The work pool: a few threads of their own for steps that take a processor for long (parsing
// or writing a large JSON body), so that they never hold up a connection loop, whose other
// connections' cheap answers would wait behind them. The pool has a fixed number of threads, so
// that heavy bodies take at most that many processors and leave the rest to the loops and the
// database threads; work beyond them waits in arrival order. Its threads are nicer than the
// loops, so that on a busy machine the loops' cheap answers get a processor first.
//
// `co_await core::offLoop(heavy, work)` runs `work` on the pool when `heavy` is true (and the
// pool runs), and resumes the awaiting coroutine through its Resumer (suspension.h), on its own
// loop, with work's result. Light work, or work without a pool (tools, tests), runs in place.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/suspension.h"

namespace core {

class WorkPool {
 public:
  explicit WorkPool(int threads);
  // Runs the work already queued, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void post(std::function<void()> work);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> work_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The pool that offLoop uses while it lives (one, made by start-up), or nullptr.
WorkPool* workPool();
class WorkPoolScope {
 public:
  explicit WorkPoolScope(WorkPool* pool);
  ~WorkPoolScope();
  WorkPoolScope(const WorkPoolScope&) = delete;
  WorkPoolScope& operator=(const WorkPoolScope&) = delete;
};

template <class Work>
class OffLoop {
 public:
  using Result = std::invoke_result_t<Work&>;

  OffLoop(bool heavy, Work work) : pool_(heavy ? workPool() : nullptr), work_(std::move(work)) {}

  bool await_ready() const noexcept { return pool_ == nullptr || currentResumer() == nullptr; }
  void await_suspend(std::coroutine_handle<> suspended) {
    Resumer* resumer = currentResumer();
    pool_->post([this, suspended, resumer] {
      try {
        result_.emplace(work_());
      } catch (...) {
        error_ = std::current_exception();
      }
      resumer->resume(suspended);
    });
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if (!result_) return work_();  // ran in place
    return std::move(*result_);
  }

 private:
  WorkPool* pool_;
  Work work_;
  std::optional<Result> result_;
  std::exception_ptr error_;
};

template <class Work>
OffLoop<Work> offLoop(bool heavy, Work work) {
  return OffLoop<Work>(heavy, std::move(work));
}

}  // namespace core
