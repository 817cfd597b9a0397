// Start-up: the pool created, monitoring started, and a ping to the server that the lease names,
// all under the start-up deadline.
#include "database/connect.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/event_loop.h"
#include "core/task.h"
#include "database/client_pool.h"
#include "database/deadline.h"
#include "database/lease.h"
#include "database/topology.h"

namespace database {
namespace {

constexpr char kDeadlineExceeded[] = "context deadline exceeded";
constexpr char kPingFailed[] = "Could not connect to MongoDB:";

// The ping's failure text, shown as it is; empty when the server answered.
core::Task<std::optional<std::string>> ping(Deadline deadline) {
  Lease lease(deadline);
  auto failure = std::make_shared<std::string>();
  auto named = std::make_shared<std::atomic<bool>>(false);
  const bool answered = co_await lease.step([failure, named](LeaseState& state) {
    *named = true;
    bson_t ping;
    bson_init(&ping);
    BSON_APPEND_INT32(&ping, "ping", 1);
    bson_t reply;
    bson_error_t pingError;
    // To the server that the lease named: the driver selects none itself.
    const bool ok = mongoc_client_command_simple_with_server_id(
        state.client, "admin", &ping, nullptr, state.serverId, &reply, &pingError);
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
  if (answered) co_return std::nullopt;
  if (!named->load()) {
    // No server was named by the deadline.
    co_return hideSecrets(selectionErrorText(kDeadlineExceeded, topologyMonitor().snapshot()));
  }
  // Given up at the deadline, the worker may still write `failure`: it is not read then.
  if (lease.abandoned()) co_return std::string(kDeadlineExceeded);
  co_return hideSecrets(*failure);
}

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

  // Ping: once a server fit for primary reads is known, {"ping": int32 1} on "admin". Start-up
  // runs outside the loops, so it waits for its step as such callers do.
  const std::optional<std::string> failure = core::syncWait(ping(deadline));
  if (failure) return StartupFailure{kPingFailed, *failure};

  db.name = kDatabaseName;
  return std::nullopt;
}

}  // namespace database
