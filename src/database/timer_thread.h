// The database timer thread ("db-timer"): one Asio io_context whose steady timers end the waits
// of requests suspended for a request permit (core/semaphore.h) at their deadline. (A step on
// a client's worker is timed by its caller's own loop, lease.cpp.) Its callbacks run one after
// another and must not block.
#pragma once

#include <asio/io_context.hpp>

namespace database {

// The timer thread's loop; the thread starts with the first call. The loop object lives to
// the end of the process, so a timer released late never outlives it.
asio::io_context& databaseTimers();

// Stops and joins the timer thread (closeClientPool); no timer may be started after it.
void stopDatabaseTimers();

}  // namespace database
