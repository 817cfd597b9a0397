// Which threads make driver calls. Every driver call of a request runs on its pooled client's
// worker (client_worker.h), never on a connection loop or any other caller's thread, whose
// other requests would wait behind a round trip to the database. The pooled clients' streams
// (deadline_stream.h) check it on every read, write and wait: a thread not marked by a
// DriverThreadScope that opens, writes or reads a pooled connection is counted, and
// the tests that drive the door fail on a count above 0.
#pragma once

#include <cstdint>

namespace database {

// Marks this thread, while the scope lives, as one that makes driver calls: a client's worker,
// and the pool's teardown after the workers have ended.
class DriverThreadScope {
 public:
  DriverThreadScope();
  ~DriverThreadScope();
  DriverThreadScope(const DriverThreadScope&) = delete;
  DriverThreadScope& operator=(const DriverThreadScope&) = delete;

 private:
  bool previous_;
};

// True on a thread inside a DriverThreadScope.
bool onDriverThread();

// Called by the pooled clients' streams as each one opens and before each write and read: counts
// the call when this thread is not a driver thread.
void checkDriverThread();

// How many stream calls ran off the driver threads since the process started.
std::uint64_t driverCallsOffDriverThreads();

}  // namespace database
