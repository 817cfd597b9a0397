// The door to the database threads: a step's job runs on the client's worker, never on the
// caller's thread; the suspended caller is resumed once, by whichever settles first, the job's
// end or the deadline, and in the second case the worker runs the caller's clean-up after the
// job. Both orders are forced with latches, not with sleeps.
#include "database/client_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLongWait = std::chrono::seconds(30);

// Stands in for a loop: records the coroutines handed back and the thread that handed them.
class RecordingResumer final : public core::Resumer {
 public:
  void resume(std::coroutine_handle<> suspended) override {
    std::lock_guard lock(mutex_);
    handed_.push_back(suspended);
    arrived_.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kLongWait, [&] { return handed_.size() >= count; });
  }
  std::size_t handed() {
    std::lock_guard lock(mutex_);
    return handed_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::coroutine_handle<>> handed_;
};

// A coroutine handle that is never run: the hand-off only passes it on.
std::coroutine_handle<> someCaller() { return std::noop_coroutine(); }

struct Outcome {
  std::atomic<bool> jobRan{false};
  std::atomic<bool> cleanedUp{false};
  std::thread::id jobThread;
  std::thread::id cleanUpThread;
};

TEST(HandoffTest, JobEndingFirstResumesTheCallerWithItsResultOnce) {
  for (const bool result : {true, false}) {
    ClientWorker worker;
    RecordingResumer resumer;
    auto outcome = std::make_shared<Outcome>();
    std::shared_ptr<Handoff> handoff;
    Handoff::runResuming(
        handoff, worker, Clock::now() + kLongWait,
        [outcome, result] {
          outcome->jobThread = std::this_thread::get_id();
          outcome->jobRan = true;
          return result;
        },
        [outcome] { outcome->cleanedUp = true; }, someCaller(), &resumer);
    ASSERT_TRUE(handoff);
    ASSERT_TRUE(resumer.waitFor(1));
    EXPECT_TRUE(outcome->jobRan);
    EXPECT_NE(outcome->jobThread, std::this_thread::get_id());  // on the worker, not here
    EXPECT_FALSE(handoff->givenUp());
    EXPECT_EQ(handoff->succeeded(), result);
    worker.stop();                     // joins the worker: nothing more can come from it
    EXPECT_EQ(resumer.handed(), 1u);   // the cancelled deadline resumes no one
    EXPECT_FALSE(outcome->cleanedUp);  // the caller cleans up after a step that ended in time
  }
}

TEST(HandoffTest, DeadlineFirstResumesTheCallerAndTheWorkerCleansUpAfterTheJob) {
  ClientWorker worker;
  RecordingResumer resumer;
  auto outcome = std::make_shared<Outcome>();
  auto jobMayEnd = std::make_shared<std::latch>(1);
  std::shared_ptr<Handoff> handoff;
  Handoff::runResuming(
      handoff, worker, Clock::now() - std::chrono::seconds(1),  // passed already
      [outcome, jobMayEnd] {
        jobMayEnd->wait();  // held until the caller has been given up
        outcome->jobThread = std::this_thread::get_id();
        outcome->jobRan = true;
        return true;
      },
      [outcome] {
        outcome->cleanUpThread = std::this_thread::get_id();
        outcome->cleanedUp = true;
      },
      someCaller(), &resumer);
  ASSERT_TRUE(resumer.waitFor(1));  // the deadline resumed it while the job still runs
  EXPECT_TRUE(handoff->givenUp());
  EXPECT_FALSE(handoff->succeeded());
  EXPECT_FALSE(outcome->jobRan);
  jobMayEnd->count_down();
  worker.stop();
  EXPECT_TRUE(outcome->jobRan);
  EXPECT_TRUE(outcome->cleanedUp);  // the caller left: its clean-up was the worker's
  EXPECT_EQ(outcome->cleanUpThread, outcome->jobThread);
  EXPECT_EQ(resumer.handed(), 1u);  // the job's end resumes no one a second time
  EXPECT_TRUE(handoff->givenUp());  // settled for good
}

TEST(ClientWorkerTest, JobsRunOneAtATimeInOrderOnOneThreadAndStopJoinsIt) {
  ClientWorker worker;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::mutex mutex;
  for (int i = 0; i < 20; ++i) {
    worker.post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  worker.stop();  // runs what was queued first
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  for (const std::thread::id id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace database
