// The readiness answer, from the topology monitor's view of the servers (empty until start-up
// has created the client, so not ready before it).
#include "database/readiness.h"

#include <algorithm>

#include "database/topology.h"

namespace database {

std::optional<std::string> readinessProblem() {
  if (topologyMonitor().hasUsableServerNow()) return std::nullopt;
  std::string reason = "no usable database server: " + formatTopology(topologyMonitor().snapshot());
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  return reason;
}

}  // namespace database
