// Whether the service can take requests that need the database, from what the client already
// knows of the deployment: no round trip, so a balancer's or orchestrator's probe never waits.
#pragma once

#include <optional>
#include <string>

namespace database {

// Empty while a server fit for primary reads and writes is known; else the reason, on one
// line. Safe from any thread at any time, start-up included.
std::optional<std::string> readinessProblem();

}  // namespace database
