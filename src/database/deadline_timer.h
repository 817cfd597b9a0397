// One thread that runs callbacks at their deadlines, for every wait of the layer that ends at
// one without holding a thread: a request suspended while a pooled client's worker runs its
// database step is resumed by the worker when the step ends, or by this timer when the
// request's deadline comes first, whichever decides first; a request suspended in a
// semaphore's queue (semaphore.h) is handed back by it at its deadline unless a unit came
// first. Callbacks run one after another and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace database {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // The process-wide timer; its thread starts with the first callback.
  static DeadlineTimer& shared();

  // Runs `callback` on the timer's thread at `at` (at once when that has passed).
  Id schedule(Clock::time_point at, std::function<void()> callback);
  // Forgets a callback that has not started; harmless for one that ran or runs.
  void cancel(Id id);

 private:
  DeadlineTimer() = default;
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  std::map<Id, Clock::time_point> byId_;
  Id nextId_ = 1;
  bool started_ = false;
};

}  // namespace database
