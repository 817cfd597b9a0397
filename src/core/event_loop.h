// The event loop that a coroutine runs on. Every thread that runs coroutines runs one Asio
// io_context: each connection loop its own, and syncWait a private one for callers outside
// them (start-up, tools, tests). Whatever makes a coroutine wait off its loop (a database step
// on a database thread) takes currentLoop() when the wait begins and resumes the coroutine
// there (through the thread's current Resumer, suspension.h, which a loop installs beside
// itself), so a request is always resumed on the loop that owns its connection.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/suspension.h"
#include "core/task.h"

namespace core {

namespace event_loop_detail {
inline thread_local asio::io_context* tCurrent = nullptr;
}  // namespace event_loop_detail

// The loop running on this thread, or nullptr on a thread that runs none.
inline asio::io_context* currentLoop() { return event_loop_detail::tCurrent; }

// Makes `loop` this thread's loop while it lives.
class LoopScope {
 public:
  explicit LoopScope(asio::io_context* loop) : previous_(event_loop_detail::tCurrent) {
    event_loop_detail::tCurrent = loop;
  }
  ~LoopScope() { event_loop_detail::tCurrent = previous_; }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  asio::io_context* previous_;
};

// Resumes `suspended` on `loop`'s thread; callable from any thread, once per suspension.
inline void resumeOn(asio::io_context* loop, std::coroutine_handle<> suspended) {
  asio::post(*loop, [suspended] { suspended.resume(); });
}

// The Resumer (suspension.h) of the coroutines that run on `loop`: puts them back on it.
class LoopResumer final : public Resumer {
 public:
  explicit LoopResumer(asio::io_context* loop) : loop_(loop) {}
  void resume(std::coroutine_handle<> suspended) override { resumeOn(loop_, suspended); }

 private:
  asio::io_context* loop_;
};

namespace event_loop_detail {

// syncWait's Resumer. Its loop is destroyed as soon as the task has ended, which may be while
// the thread that resumed the task is still inside the post (Asio signals the waiting thread
// after it has queued the handler), so the loop outlives every post in progress.
class PrivateLoopResumer final : public Resumer {
 public:
  explicit PrivateLoopResumer(asio::io_context* loop) : loop_(loop) {}
  void resume(std::coroutine_handle<> suspended) override {
    posting_.fetch_add(1);
    resumeOn(loop_, suspended);
    posting_.fetch_sub(1);
  }
  void waitForPosts() const {
    while (posting_.load() != 0) std::this_thread::yield();
  }

 private:
  asio::io_context* loop_;
  std::atomic<int> posting_{0};
};

template <class T>
using Outcome = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

// The pointers are syncWait's locals, which outlive the coroutine.
template <class T>
Detached runToOutcome(Task<T> task, Outcome<T>* result, std::exception_ptr* error,
                      asio::io_context* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      result->emplace(true);
    } else {
      result->emplace(co_await task);
    }
  } catch (...) {
    *error = std::current_exception();
  }
  loop->stop();
}

}  // namespace event_loop_detail

// Runs `task` to its end on the calling thread, which runs a private loop meanwhile, so that
// waits off the loop come back to it. For callers outside the connection loops.
template <class T>
T syncWait(Task<T> task) {
  asio::io_context loop(1);
  auto keepRunning = asio::make_work_guard(loop);
  LoopScope scope(&loop);
  event_loop_detail::PrivateLoopResumer resumer(&loop);
  ResumerScope resumerScope(&resumer);
  event_loop_detail::Outcome<T> result;
  std::exception_ptr error;
  asio::post(loop,
             [&] { event_loop_detail::runToOutcome(std::move(task), &result, &error, &loop); });
  loop.run();
  resumer.waitForPosts();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace core
