// The driver threads' mark, and the count of the stream calls made without it.
#include "database/driver_threads.h"

#include <atomic>

namespace database {
namespace {

thread_local bool tDriverThread = false;
std::atomic<std::uint64_t> offDriverThreads{0};

}  // namespace

DriverThreadScope::DriverThreadScope() : previous_(tDriverThread) { tDriverThread = true; }

DriverThreadScope::~DriverThreadScope() { tDriverThread = previous_; }

bool onDriverThread() { return tDriverThread; }

void checkDriverThread() {
  if (tDriverThread) return;
  offDriverThreads.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t driverCallsOffDriverThreads() {
  return offDriverThreads.load(std::memory_order_relaxed);
}

}  // namespace database
