// The slot semaphore: units go to waiters in arrival order, a waiter that gives up at its
// deadline leaves the queue without taking a unit, and a newcomer never overtakes a waiter.
#include "database/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace database
