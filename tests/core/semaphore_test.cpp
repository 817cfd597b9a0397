// The request permits: suspended coroutines wait in arrival order without a thread, a freed
// unit is handed to the oldest waiter through its Resumer (a newcomer never overtakes it), and
// a waiter whose deadline passes is handed back without a unit and leaves the queue.
#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "../support/recording_resumer.h"
#include "core/task.h"

namespace core {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLongWait = test_support::RecordingResumer::kLongWait;

using test_support::RecordingResumer;

// The deadlines' loop, on a thread of its own as the database's timer thread is.
class SemaphoreTest : public ::testing::Test {
 protected:
  SemaphoreTest() : guard_(asio::make_work_guard(timers_)), thread_([this] { timers_.run(); }) {}
  ~SemaphoreTest() override {
    guard_.reset();
    thread_.join();
  }
  asio::io_context timers_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Waits for a unit and records the outcome under `name`; gives the unit back at once when
// `giveBack`. The semaphore and the outcomes are the test's, which outlive it.
Detached waitForUnit(Semaphore* permits, Clock::time_point deadline, int name,
                     std::vector<std::pair<int, bool>>* outcomes, bool giveBack = true) {
  const bool taken = co_await permits->acquireBy(deadline);
  outcomes->emplace_back(name, taken);
  if (taken && giveBack) permits->release();
}

TEST_F(SemaphoreTest, FreeUnitsAreTakenWithoutWaitingAndNoMore) {
  Semaphore permits(3, &timers_);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(permits.tryAcquire()) << i;
  EXPECT_FALSE(permits.tryAcquire());
  RecordingResumer resumer;
  std::vector<std::pair<int, bool>> outcomes;
  {
    const ResumerScope scope(&resumer);
    // A deadline already passed: the answer comes at once, without a unit and without waiting.
    waitForUnit(&permits, Clock::now() - std::chrono::seconds(1), 1, &outcomes);
  }
  EXPECT_EQ(outcomes, (std::vector<std::pair<int, bool>>{{1, false}}));
  EXPECT_EQ(permits.waiting(), 0u);
}

TEST_F(SemaphoreTest, SuspendedWaitersHoldNoThreadAndAreServedInArrivalOrder) {
  constexpr int kWaiters = 6;
  Semaphore permits(1, &timers_);
  ASSERT_TRUE(permits.tryAcquire());
  RecordingResumer resumer;
  std::vector<std::pair<int, bool>> outcomes;
  {
    const ResumerScope scope(&resumer);
    for (int i = 0; i < kWaiters; ++i)
      waitForUnit(&permits, Clock::now() + kLongWait, i, &outcomes);
  }
  // All are suspended in the queue; this thread went on.
  EXPECT_EQ(permits.waiting(), static_cast<std::size_t>(kWaiters));
  EXPECT_TRUE(outcomes.empty());
  // The unit belongs to the oldest waiter from the release on: a newcomer does not get it.
  permits.release();
  EXPECT_FALSE(permits.tryAcquire());
  ASSERT_TRUE(resumer.waitFor(1));
  {
    const ResumerScope scope(&resumer);
    for (int served = 1; served < kWaiters; ++served) {
      resumer.runAll();  // runs the one handed back, which releases to the next
      ASSERT_TRUE(resumer.waitFor(1));
      EXPECT_EQ(resumer.handed(), 1u);  // one at a time
    }
    resumer.runAll();
  }
  std::vector<std::pair<int, bool>> expected;
  for (int i = 0; i < kWaiters; ++i) expected.emplace_back(i, true);
  EXPECT_EQ(outcomes, expected);
  EXPECT_TRUE(permits.tryAcquire());  // the last one gave it back
}

TEST_F(SemaphoreTest, WaiterPastItsDeadlineLeavesTheQueueAndTheNextInOrderIsServed) {
  Semaphore permits(1, &timers_);
  ASSERT_TRUE(permits.tryAcquire());
  RecordingResumer resumer;
  std::vector<std::pair<int, bool>> outcomes;
  const auto soon = Clock::now() + std::chrono::milliseconds(50);
  {
    const ResumerScope scope(&resumer);
    waitForUnit(&permits, Clock::now() + kLongWait, 0, &outcomes, false);
    waitForUnit(&permits, soon, 1, &outcomes);  // the middle one gives up
    waitForUnit(&permits, Clock::now() + kLongWait, 2, &outcomes, false);
  }
  ASSERT_TRUE(resumer.waitFor(1));
  EXPECT_GE(Clock::now(), soon);
  EXPECT_EQ(permits.waiting(), 2u);  // it left the queue
  resumer.runAll();
  EXPECT_EQ(outcomes, (std::vector<std::pair<int, bool>>{{1, false}}));
  // The units still go in arrival order to those that stayed.
  permits.release();
  ASSERT_TRUE(resumer.waitFor(1));
  resumer.runAll();
  permits.release();
  ASSERT_TRUE(resumer.waitFor(1));
  resumer.runAll();
  EXPECT_EQ(outcomes, (std::vector<std::pair<int, bool>>{{1, false}, {0, true}, {2, true}}));
  EXPECT_EQ(permits.waiting(), 0u);
  EXPECT_FALSE(permits.tryAcquire());  // waiter 2 holds it
  permits.release();
  EXPECT_TRUE(permits.tryAcquire());
}

}  // namespace
}  // namespace core
