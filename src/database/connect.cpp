// Start-up: the pool created, monitoring started, and a ping to the server that the lease names,
// all under the start-up deadline.
#include "database/connect.h"

#include <chrono>
#include <memory>
#include <string>

#include "database/client_pool.h"
#include "database/deadline.h"
#include "database/lease.h"
#include "database/topology.h"

namespace database {
namespace {

constexpr char kDeadlineExceeded[] = "context deadline exceeded";
constexpr char kPingFailed[] = "Could not connect to MongoDB:";

}  // namespace

DatabaseHandle db;

std::optional<StartupFailure> connectToMongoDB(const std::string& connectionString) {
  std::string error;
  if (!createClientPool(connectionString, &error)) {
    return StartupFailure{"Error creating MongoDB client:", hideSecrets(error)};
  }

  // One deadline over connect and ping.
  const Deadline deadline = std::chrono::steady_clock::now() + kStartupTimeout;

  // Connect: starts the background monitoring and returns at once; it cannot fail for want of
  // a server.
  startMonitoring();

  // Ping: once a server fit for primary reads is known, {"ping": int32 1} on "admin".
  Lease lease(deadline);
  if (!lease.acquire()) {
    return StartupFailure{kPingFailed, hideSecrets(selectionErrorText(kDeadlineExceeded,
                                                                      topologyMonitor().snapshot()))};
  }
  auto failure = std::make_shared<std::string>();
  const bool answered = lease.run([failure](LeaseState& state) {
    bson_t ping;
    bson_init(&ping);
    BSON_APPEND_INT32(&ping, "ping", 1);
    bson_t reply;
    bson_error_t pingError;
    // To the server that the lease named: the driver selects none itself.
    const bool ok = mongoc_client_command_simple_with_server_id(state.client, "admin", &ping, nullptr,
                                                                state.serverId, &reply, &pingError);
    if (!ok) {
      // The driver's text alone may not say so (a server without the mechanism answers "no
      // such command").
      const bool authentication = pingError.domain == MONGOC_ERROR_CLIENT &&
                                  pingError.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
      *failure = std::string(authentication ? "authentication failed: " : "") + pingError.message;
    }
    bson_destroy(&reply);
    bson_destroy(&ping);
    return ok;
  });
  if (!answered) {
    // Given up at the deadline, the worker may still write `failure`: it is not read then.
    return StartupFailure{kPingFailed,
                          lease.abandoned() ? std::string(kDeadlineExceeded) : hideSecrets(*failure)};
  }

  db.name = kDatabaseName;
  return std::nullopt;
}

}  // namespace database
