// The timer thread: started on first use, kept running by a work guard until stopped.
#include "database/timer_thread.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>

#include <mutex>
#include <optional>
#include <thread>

namespace database {
namespace {

struct TimerThread {
  asio::io_context loop{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::thread thread;
  std::once_flag started;
};

TimerThread& timerThread() {
  static TimerThread* timers = new TimerThread();  // lives as long as the process
  return *timers;
}

}  // namespace

asio::io_context& databaseTimers() {
  TimerThread& timers = timerThread();
  std::call_once(timers.started, [&timers] {
    timers.keepRunning.emplace(asio::make_work_guard(timers.loop));
    timers.thread = std::thread([&timers] {
      pthread_setname_np(pthread_self(), "db-timer");
      timers.loop.run();
    });
  });
  return timers.loop;
}

void stopDatabaseTimers() {
  TimerThread& timers = timerThread();
  if (!timers.thread.joinable()) return;
  timers.keepRunning.reset();
  timers.loop.stop();
  timers.thread.join();
}

}  // namespace database
