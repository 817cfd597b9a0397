// Heavy steps run on the work pool and their coroutine comes back to its own loop; light ones,
// and any step without a pool, run in place.
#include "core/work_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "core/event_loop.h"

namespace {

struct Threads {
  std::thread::id work;
  std::thread::id resumed;
  int workNiceness = 0;  // of the thread that did the work
};

int threadNiceness() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

core::Task<Threads> stepOn(bool heavy) {
  Threads seen;
  std::tie(seen.work, seen.workNiceness) = co_await core::offLoop(
      heavy, [] { return std::pair(std::this_thread::get_id(), threadNiceness()); });
  seen.resumed = std::this_thread::get_id();
  co_return seen;
}

core::Task<int> failingStep() {
  co_return co_await core::offLoop(true, []() -> int { throw std::runtime_error("parse failed"); });
}

}  // namespace

TEST(WorkPool, HeavyStepsRunOnThePoolAndResumeOnTheirLoop) {
  core::WorkPool pool(2);
  core::WorkPoolScope scope(&pool);
  const Threads heavy = core::syncWait(stepOn(true));
  EXPECT_NE(heavy.work, std::this_thread::get_id());
  EXPECT_EQ(heavy.resumed, std::this_thread::get_id());
  // The pool yields contended processors to the loops: its threads are nicer than the rest.
  EXPECT_GT(heavy.workNiceness, threadNiceness());
  const Threads light = core::syncWait(stepOn(false));
  EXPECT_EQ(light.work, std::this_thread::get_id());
  EXPECT_EQ(light.resumed, std::this_thread::get_id());
}

TEST(WorkPool, WithoutAPoolHeavyStepsRunInPlace) {
  const Threads heavy = core::syncWait(stepOn(true));
  EXPECT_EQ(heavy.work, std::this_thread::get_id());
}

TEST(WorkPool, AStepsExceptionReachesItsCoroutine) {
  core::WorkPool pool(1);
  core::WorkPoolScope scope(&pool);
  EXPECT_THROW(core::syncWait(failingStep()), std::runtime_error);
}

TEST(WorkPool, ClosingRunsTheWorkAlreadyQueued) {
  std::atomic<int> done{0};
  {
    core::WorkPool pool(1);
    for (int i = 0; i < 100; ++i) pool.post([&done] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 100);
}
