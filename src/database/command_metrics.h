// Database commands as the metrics count them: the outcome of each command from the driver's
// monitoring events, telling a failure that the request's deadline caused from a broken
// connection by the deadline that the failing thread's stream last obeyed.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>

#include "metrics/metrics.h"

namespace database {

// Called by the deadline stream before each read or write: the deadline (steady-clock
// nanoseconds, 0 for none) that the calling thread's command runs under.
void noteStreamDeadline(std::int64_t deadlineNs);

// The outcome of a failed command: its error's domain, and whether the deadline it ran under
// had passed when it failed.
metrics::CommandOutcome failureOutcome(std::uint32_t errorDomain, bool deadlinePassed);

// The monitoring events' counts (the event callbacks call these first).
void countCommandSucceeded(const mongoc_apm_command_succeeded_t* event);
void countCommandFailed(const mongoc_apm_command_failed_t* event);

}  // namespace database
