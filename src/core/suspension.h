// Where a suspended request goes back to work. The readiness loop installs, around every run of
// a connection's coroutine, the Resumer that puts that coroutine back on a worker. Something that
// makes a request wait without a thread (the database's slot queue) takes the current Resumer
// when the request starts waiting and hands the coroutine to it once the wait is over.
// Outside the loop (start-up, tests, tools) there is none, and such waits block the caller's
// thread instead.
#pragma once

#include <coroutine>

namespace core {

class Resumer {
 public:
  // Puts `suspended` back to work; callable from any thread, exactly once per suspension.
  virtual void resume(std::coroutine_handle<> suspended) = 0;

 protected:
  ~Resumer() = default;
};

namespace suspension_detail {
inline thread_local Resumer* tCurrent = nullptr;
}  // namespace suspension_detail

// The Resumer of the coroutine running on this thread, or nullptr.
inline Resumer* currentResumer() { return suspension_detail::tCurrent; }

// Installs `resumer` for this thread while it lives.
class ResumerScope {
 public:
  explicit ResumerScope(Resumer* resumer) : previous_(suspension_detail::tCurrent) {
    suspension_detail::tCurrent = resumer;
  }
  ~ResumerScope() { suspension_detail::tCurrent = previous_; }
  ResumerScope(const ResumerScope&) = delete;
  ResumerScope& operator=(const ResumerScope&) = delete;

 private:
  Resumer* previous_;
};

// `co_await yieldToLoop()`: puts the coroutine at the back of its loop's queue, so that the
// loop serves what else is ready before a long piece of work goes on. In place without a
// current Resumer.
struct YieldToLoop {
  bool await_ready() const noexcept { return currentResumer() == nullptr; }
  void await_suspend(std::coroutine_handle<> suspended) const {
    currentResumer()->resume(suspended);
  }
  void await_resume() const noexcept {}
};
inline YieldToLoop yieldToLoop() { return {}; }

}  // namespace core
