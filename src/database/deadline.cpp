// The deadline's conversions: to the streams' clock form and into one call's time-out.
#include "database/deadline.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace database {

std::int64_t toStreamDeadline(Deadline deadline) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  assert(ns != 0);  // 0 is the streams' "no deadline"
  return ns;
}

std::optional<std::int32_t> boundedTimeout(std::int32_t timeoutMsec, std::int64_t deadlineNs,
                                           std::int64_t nowNs) {
  const std::int64_t leftNs = deadlineNs - nowNs;
  if (leftNs <= 0) return std::nullopt;
  const std::int64_t leftMs =
      std::min<std::int64_t>((leftNs + 999999) / 1000000, std::numeric_limits<std::int32_t>::max());
  const std::int32_t bounded =
      timeoutMsec < 0 ? static_cast<std::int32_t>(leftMs)
                      : static_cast<std::int32_t>(std::min<std::int64_t>(leftMs, timeoutMsec));
  assert(bounded > 0 || timeoutMsec == 0);  // a wait with time left never reads as "do not wait"
  return bounded;
}

}  // namespace database
