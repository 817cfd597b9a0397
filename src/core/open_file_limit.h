// The process's limit of open descriptors. Every client connection takes one, and so do the
// database pool's connections and the metrics listener's: a service started with a shell's or a
// container's usual soft limit (often 1,024) would run out long before the hard limit the system
// grants it. Start-up raises the soft limit to the hard one, then keeps part of it back from the
// client connections, so that a flood of clients never leaves the database or the health checks
// without a descriptor.
#pragma once

#include <sys/resource.h>

namespace core {

// Raises the soft limit of open descriptors to the hard limit; gives the soft limit in force
// afterwards (unchanged if the system refuses; 0 if it cannot be read).
rlim_t raiseOpenFileLimit();

// What is kept back from client connections. A pooled database client holds one connection per
// server it talks to, and the pool watches each server on two more (its monitor and the
// round-trip measurement); room is kept for three servers, a replica set of three (a
// stand-alone server or one mongos takes a third of it).
inline constexpr int kReservedDatabaseServers = 3;
inline constexpr int kMonitorConnectionsPerServer = 2;
// The process's other descriptors: each connection loop's epoll, event and timer descriptors
// (one loop per processor), and a fixed part for the standard streams, the listeners, the
// database timers', files read at a scrape or for TLS, and connections still closing (a
// descriptor is freed once its last wait is gone). 61 are open at idle on 15 processors.
inline constexpr int kDescriptorsPerProcessor = 4;
inline constexpr int kDescriptorMargin = 64;

struct DescriptorBudget {
  long limit = 0;        // the limit in force
  long reserved = 0;     // kept back: the database, the metrics listener, the process's own
  long clientShare = 0;  // the most client connections open at once; 0: no share (unknown limit)
};

// The budget of `limit` descriptors for a pool of `pooledClients`, a metrics listener of at
// most `metricsConnections` and `processors` connection loops. A limit too small for the reserve
// gives clients half of it: the database then has the other half, which a single server's pool
// and monitors fit.
DescriptorBudget descriptorBudget(rlim_t limit, int pooledClients, int metricsConnections,
                                  int processors);

}  // namespace core
