// The readiness answer: start-up's handle, then the topology monitor's view of the servers.
#include "database/readiness.h"

#include <algorithm>

#include "database/client_pool.h"
#include "database/topology.h"

namespace database {

std::optional<std::string> readinessProblem() {
  if (!db.name) return "the database has not been reached yet";
  if (topologyMonitor().hasUsableServerNow()) return std::nullopt;
  std::string reason = "no usable database server: " + formatTopology(topologyMonitor().snapshot());
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  return reason;
}

}  // namespace database
