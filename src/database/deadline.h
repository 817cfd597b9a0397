// The one deadline that bounds a piece of database work: how long it is (defined here), when it
// starts (handed out here, when the work begins) and how each wait is cut by it (the helpers
// below, which the lease's waits, the hand-off to a client's worker and every read and write
// of a connection use). Nothing that the layer waits for on a caller's behalf ends later.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace database {

using Deadline = std::chrono::steady_clock::time_point;

// A request's database work: from the moment it begins to its last round trip.
inline constexpr auto kOperationTimeout = std::chrono::seconds(5);
// Start-up's connect and ping together.
inline constexpr auto kStartupTimeout = std::chrono::seconds(10);

// The deadline of a request's database work that begins now.
inline Deadline operationDeadline() { return std::chrono::steady_clock::now() + kOperationTimeout; }

// The deadline as the streams hold it: steady-clock nanoseconds since the clock's epoch, in an
// atomic shared with the client's worker; 0 means none.
std::int64_t toStreamDeadline(Deadline deadline);

// The time-out for one read or write of a command: the driver's own `timeoutMsec` (negative:
// none; 0: do not wait) capped by the time left until `deadlineNs`, rounded up to whole
// milliseconds so that a positive remainder never reads as "do not wait". Empty once the
// deadline has passed: the call must not happen.
std::optional<std::int32_t> boundedTimeout(std::int32_t timeoutMsec, std::int64_t deadlineNs,
                                           std::int64_t nowNs);

}  // namespace database
