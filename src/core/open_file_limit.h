// The process's limit of open descriptors. Every client connection takes one, and so do the
// database pool's connections and the metrics listener's: a service started with a shell's or a
// container's usual soft limit (often 1,024) would run out long before the hard limit the system
// grants it. Start-up raises the soft limit to the hard one.
#pragma once

#include <sys/resource.h>

namespace core {

// Raises the soft limit of open descriptors to the hard limit; gives the soft limit in force
// afterwards (unchanged if the system refuses).
rlim_t raiseOpenFileLimit();

}  // namespace core
