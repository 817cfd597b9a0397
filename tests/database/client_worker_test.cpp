// The door to the database threads: a step's job runs on the client's worker, never on the
// caller's thread; the suspended caller is resumed once, by whichever settles first, the job's
// end or the deadline, and in the second case the worker runs the caller's clean-up after the
// job. Both orders are forced with latches, not with sleeps.
#include "database/client_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/recording_resumer.h"
#include "database/driver_threads.h"

namespace database {
namespace {

using test_support::RecordingResumer;

// A coroutine handle that is never run: the hand-off only passes it on.
std::coroutine_handle<> someCaller() { return std::noop_coroutine(); }

struct Outcome {
  std::atomic<bool> jobRan{false};
  std::atomic<bool> cleanedUp{false};
  std::atomic<bool> jobOnDriverThread{false};
  std::thread::id jobThread;
  std::thread::id cleanUpThread;
};

TEST(HandoffTest, JobEndingFirstResumesTheCallerWithItsResultOnce) {
  for (const bool result : {true, false}) {
    ClientWorker worker;
    RecordingResumer resumer;
    auto outcome = std::make_shared<Outcome>();
    auto handoff = std::make_shared<Handoff>(someCaller(), &resumer);
    Handoff::run(
        handoff, worker,
        [outcome, result] {
          outcome->jobThread = std::this_thread::get_id();
          outcome->jobOnDriverThread = onDriverThread();
          outcome->jobRan = true;
          return result;
        },
        [outcome] { outcome->cleanedUp = true; });
    ASSERT_TRUE(resumer.waitFor(1));
    EXPECT_TRUE(outcome->jobRan);
    EXPECT_NE(outcome->jobThread, std::this_thread::get_id());  // on the worker, not here
    EXPECT_TRUE(outcome->jobOnDriverThread);                    // marked as a driver thread
    EXPECT_FALSE(onDriverThread());                             // and this thread is not
    EXPECT_EQ(resumer.threads().front(), outcome->jobThread);   // resumed by the worker
    EXPECT_FALSE(handoff->givenUp());
    EXPECT_EQ(handoff->succeeded(), result);
    EXPECT_FALSE(handoff->expire());  // a deadline after the end changes nothing
    worker.stop();                    // joins the worker: nothing more can come from it
    EXPECT_EQ(resumer.handed(), 1u);  // the late deadline resumed no one
    EXPECT_FALSE(handoff->givenUp());
    EXPECT_EQ(handoff->succeeded(), result);
    EXPECT_FALSE(outcome->cleanedUp);  // the caller cleans up after a step that ended in time
  }
}

TEST(HandoffTest, DeadlineFirstResumesTheCallerAndTheWorkerCleansUpAfterTheJob) {
  ClientWorker worker;
  RecordingResumer resumer;
  auto outcome = std::make_shared<Outcome>();
  auto jobMayEnd = std::make_shared<std::latch>(1);
  auto handoff = std::make_shared<Handoff>(someCaller(), &resumer);
  Handoff::run(
      handoff, worker,
      [outcome, jobMayEnd] {
        jobMayEnd->wait();  // held until the caller has been given up
        outcome->jobThread = std::this_thread::get_id();
        outcome->jobRan = true;
        return true;
      },
      [outcome] {
        outcome->cleanUpThread = std::this_thread::get_id();
        outcome->cleanedUp = true;
      });
  EXPECT_TRUE(handoff->expire());   // the deadline, while the job still runs
  EXPECT_FALSE(handoff->expire());  // settles once
  ASSERT_TRUE(resumer.waitFor(1));
  EXPECT_EQ(resumer.threads().front(), std::this_thread::get_id());  // by the deadline's thread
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
  EXPECT_FALSE(handoff->succeeded());
}

// The job's end and the deadline at the same moment, many times over: exactly one of them
// resumes the caller, and the clean-up runs exactly when the deadline won.
TEST(HandoffTest, JobEndAndDeadlineRacingSettleOnceEitherWay) {
  ClientWorker worker;
  int givenUp = 0;
  for (int i = 0; i < 2000; ++i) {
    RecordingResumer resumer;
    auto cleanedUp = std::make_shared<std::atomic<bool>>(false);
    auto start = std::make_shared<std::latch>(2);
    auto handoff = std::make_shared<Handoff>(someCaller(), &resumer);
    Handoff::run(
        handoff, worker,
        [start] {
          start->arrive_and_wait();
          return true;
        },
        [cleanedUp] { *cleanedUp = true; });
    start->arrive_and_wait();
    const bool expired = handoff->expire();
    ASSERT_TRUE(resumer.waitFor(1));
    // The clean-up, if any, runs on the worker after its settling; a job posted after it runs
    // after it too.
    auto drained = std::make_shared<std::latch>(1);
    worker.post([drained] { drained->count_down(); });
    drained->wait();
    ASSERT_EQ(resumer.handed(), 1u);
    ASSERT_EQ(handoff->givenUp(), expired);
    ASSERT_EQ(handoff->succeeded(), !expired);
    ASSERT_EQ(cleanedUp->load(), expired);
    givenUp += expired ? 1 : 0;
  }
  RecordProperty("given_up", givenUp);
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
