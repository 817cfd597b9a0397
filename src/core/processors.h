// The processors this process may run on (its affinity mask, as a container's or a unit's CPU
// set narrows it), at least 1.
#pragma once

#include <sched.h>

namespace core {

inline int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

}  // namespace core
