/*
 * Lifts the soft descriptor limit through the system, then splits a given limit by arithmetic
 * alone; a limit of 0, the first step's failure value, yields an all-zero budget.
 */
#include "core/open_file_limit.h"

#include <algorithm>
#include <climits>

namespace core {

rlim_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

DescriptorBudget descriptorBudget(rlim_t limit, int pooledClients, int metricsConnections,
                                  int processors) {
  DescriptorBudget budget;
  if (limit == 0) return budget;
  // Linux caps the limit far below this (fs.nr_open); an unlimited one is treated as the cap.
  budget.limit = static_cast<long>(std::min<rlim_t>(limit, INT_MAX));
  const long database =
      static_cast<long>(kReservedDatabaseServers) * (pooledClients + kMonitorConnectionsPerServer);
  budget.reserved = database + metricsConnections + kDescriptorMargin +
                    static_cast<long>(kDescriptorsPerProcessor) * std::max(1, processors);
  // Clients get at least half, even when the reserve alone would fit: with limit 1024 and reserve
  // 996, max(28, 512) gives 512. The 1 keeps a limit of 1 from rounding down to no share.
  budget.clientShare = std::max(budget.limit - budget.reserved, std::max(1L, budget.limit / 2));
  // Taken again from the share, so both parts add up to the limit when the half wins.
  budget.reserved = budget.limit - budget.clientShare;
  return budget;
}

}  // namespace core
