// Stands in for a loop in unit tests of waits that end on another thread: keeps the coroutines
// handed back (and the thread that handed each), for the test to wait for and, if it asks, run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "core/suspension.h"

namespace test_support {

class RecordingResumer final : public core::Resumer {
 public:
  // Generous, for a loaded machine: a wait that takes this long has failed.
  static constexpr auto kLongWait = std::chrono::seconds(30);

  void resume(std::coroutine_handle<> suspended) override {
    std::lock_guard lock(mutex_);
    handed_.push_back(suspended);
    threads_.push_back(std::this_thread::get_id());
    arrived_.notify_all();
  }
  // Waits until `count` were handed back since the start (or the last runAll); false if they
  // did not come within kLongWait.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kLongWait, [&] { return handed_.size() >= count; });
  }
  std::size_t handed() {
    std::lock_guard lock(mutex_);
    return handed_.size();
  }
  // The threads that handed them back, in order.
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Resumes, on the calling thread, every coroutine handed back so far.
  void runAll() {
    std::vector<std::coroutine_handle<>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(handed_);
      threads_.clear();
    }
    for (const auto coroutine : taken) coroutine.resume();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::coroutine_handle<>> handed_;
  std::vector<std::thread::id> threads_;
};

}  // namespace test_support
