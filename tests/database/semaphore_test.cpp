// The slot semaphore: units go to waiters in arrival order, a waiter that gives up at its
// deadline leaves the queue without taking a unit, and a newcomer never overtakes a waiter;
// suspended coroutines wait in the same queue without a thread and are handed to their Resumer.
#include "database/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLongWait = std::chrono::seconds(30);

// Waits for an event without a fixed sleep: polls `ready` until it holds or a generous limit
// passes (a loaded machine may be slow to schedule the threads).
template <typename Ready>
bool eventually(Ready ready) {
  const auto limit = Clock::now() + kLongWait;
  while (!ready()) {
    if (Clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  constexpr int kWaiters = 8;
  Semaphore slots(1);
  slots.acquire();  // held: everyone below queues

  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(slots.acquireUntil(Clock::now() + kLongWait));
      {
        std::lock_guard lock(orderMutex);
        order.push_back(i);
      }
      slots.release();
    });
    // The next thread starts only once this one is queued: arrival order is i.
    ASSERT_TRUE(eventually([&] { return slots.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  slots.release();
  for (std::thread& t : threads) t.join();

  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(SemaphoreTest, NewcomerDoesNotTakeAUnitHandedToAWaiter) {
  Semaphore slots(1);
  slots.acquire();
  std::atomic<bool> waiterServed{false};
  std::thread waiter([&] {
    ASSERT_TRUE(slots.acquireUntil(Clock::now() + kLongWait));
    waiterServed = true;
  });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  slots.release();
  // The unit belongs to the waiter from the release on, whether or not it has woken yet.
  EXPECT_FALSE(slots.acquireUntil(Clock::now()));
  waiter.join();
  EXPECT_TRUE(waiterServed);
  slots.release();
  EXPECT_TRUE(slots.acquireUntil(Clock::now()));
}

TEST(SemaphoreTest, WaiterGivesUpAtItsDeadlineAndLeavesTheQueue) {
  Semaphore slots(1);
  slots.acquire();
  const auto deadline = Clock::now() + std::chrono::milliseconds(20);
  EXPECT_FALSE(slots.acquireUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(slots.waiting(), 0u);

  // The unit freed afterwards is not lost to the waiter that left.
  slots.release();
  EXPECT_TRUE(slots.acquireUntil(Clock::now()));
}

TEST(SemaphoreTest, FreeUnitsAreTakenWithoutWaiting) {
  Semaphore slots(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(slots.acquireUntil(Clock::now())) << i;
  EXPECT_FALSE(slots.acquireUntil(Clock::now()));
}


// Stands in for the readiness loop: keeps the coroutines handed back, to be run by the test.
class CollectingResumer final : public core::Resumer {
 public:
  void resume(std::coroutine_handle<> suspended) override {
    std::lock_guard lock(mutex_);
    handed_.push_back(suspended);
  }
  std::size_t handed() {
    std::lock_guard lock(mutex_);
    return handed_.size();
  }
  void runAll() {
    std::vector<std::coroutine_handle<>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(handed_);
    }
    for (const auto coroutine : taken) coroutine.resume();
  }

 private:
  std::mutex mutex_;
  std::vector<std::coroutine_handle<>> handed_;
};

// Waits for a unit, records the outcome under `name`, and gives the unit back at once. The
// semaphore and the outcomes are the test's, which outlive it.
core::Detached waitForUnit(Semaphore* slots, Clock::time_point deadline, int name,
                              std::vector<std::pair<int, bool>>* outcomes) {
  const bool taken = co_await slots->acquireBy(deadline);
  outcomes->emplace_back(name, taken);
  if (taken) slots->release();
}

TEST(SemaphoreTest, SuspendedWaitersHoldNoThreadAndAreServedInArrivalOrder) {
  Semaphore slots(1);
  slots.acquire();
  CollectingResumer resumer;
  std::vector<std::pair<int, bool>> outcomes;
  {
    const core::ResumerScope scope(&resumer);
    for (int i = 0; i < 3; ++i) waitForUnit(&slots, Clock::now() + kLongWait, i, &outcomes);
  }
  // All three are suspended in the queue; this thread went on.
  EXPECT_EQ(slots.waiting(), 3u);
  EXPECT_TRUE(outcomes.empty());
  // A thread arriving now queues behind them.
  std::atomic<bool> threadServed{false};
  std::thread late([&] {
    slots.acquire();
    threadServed = true;
    slots.release();
  });
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 4; }));
  // Each release hands the unit to the oldest waiter, through its Resumer.
  slots.release();
  ASSERT_TRUE(eventually([&] { return resumer.handed() == 1; }));
  {
    const core::ResumerScope scope(&resumer);
    for (int served = 1; served < 3; ++served) {
      resumer.runAll();  // runs the one handed back, which releases to the next
      ASSERT_TRUE(eventually([&] { return resumer.handed() == 1; }));
    }
    resumer.runAll();
  }
  late.join();
  EXPECT_TRUE(threadServed);
  EXPECT_EQ(outcomes, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}}));
}

TEST(SemaphoreTest, SuspendedWaiterIsHandedBackAtItsDeadlineWithoutAUnit) {
  Semaphore slots(1);
  slots.acquire();
  CollectingResumer resumer;
  std::vector<std::pair<int, bool>> outcomes;
  const auto deadline = Clock::now() + std::chrono::milliseconds(50);
  {
    const core::ResumerScope scope(&resumer);
    waitForUnit(&slots, deadline, 7, &outcomes);
  }
  ASSERT_TRUE(eventually([&] { return resumer.handed() == 1; }));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(slots.waiting(), 0u);  // it left the queue
  resumer.runAll();
  EXPECT_EQ(outcomes, (std::vector<std::pair<int, bool>>{{7, false}}));
  // The unit it did not get is still there for the next one.
  slots.release();
  EXPECT_TRUE(slots.acquireUntil(Clock::now()));
}

}  // namespace
}  // namespace database
