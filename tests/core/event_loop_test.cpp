// syncWait and the loop a coroutine is resumed on: a task that waits off its loop (here on
// another thread, as a database step does) is resumed on the thread that runs its loop.
#include "core/event_loop.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <stdexcept>
#include <thread>

namespace {

// Suspends, and is resumed through the loop from a thread of its own.
struct ResumedFromAnotherThread {
  std::thread* helper;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> suspended) {
    core::Resumer* resumer = core::currentResumer();
    *helper = std::thread([resumer, suspended] { resumer->resume(suspended); });
  }
  std::thread::id await_resume() const noexcept { return std::this_thread::get_id(); }
};

core::Task<std::thread::id> waitOffTheLoop(std::thread* helper) {
  std::thread::id resumedOn = co_await ResumedFromAnotherThread{helper};
  co_return resumedOn;
}

core::Task<int> failAfterWaiting(std::thread* helper) {
  co_await ResumedFromAnotherThread{helper};
  throw std::runtime_error("failed");
}

core::Task<int> seven() { co_return 7; }

}  // namespace

TEST(SyncWait, ResumesOnTheCallingThreadAfterAWaitOffIt) {
  std::thread helper;
  EXPECT_EQ(core::syncWait(waitOffTheLoop(&helper)), std::this_thread::get_id());
  helper.join();
  EXPECT_EQ(core::currentLoop(), nullptr);  // the private loop is gone with the call
  EXPECT_EQ(core::currentResumer(), nullptr);
}

TEST(SyncWait, HandsOnTheTasksException) {
  std::thread helper;
  EXPECT_THROW(core::syncWait(failAfterWaiting(&helper)), std::runtime_error);
  helper.join();
}

TEST(SyncWait, RunsATaskThatNeverSuspends) { EXPECT_EQ(core::syncWait(seven()), 7); }
