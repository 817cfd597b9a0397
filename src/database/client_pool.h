// The process-wide pool of driver clients and the request slots in front of it. Driver objects
// other than the pool belong to one thread at a time, so a piece of work takes a slot, then a
// pooled client (lease.h), and gives both back on every way out.
//
// Guarantees: at most kMaxPooledClients clients carry requests' commands at a time (one slot
// each, handed out in arrival order); taking a client after a slot never blocks; each pooled
// client keeps, to the end of the process, its deadline-bound streams, its server lookup and
// its worker. The pool's creation contacts no server; monitoring starts with the first client,
// together with the prodder, which keeps the driver's monitors checking early while anyone
// waits for a usable server.
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "database/client_worker.h"
#include "database/deadline_stream.h"
#include "database/semaphore.h"
#include "database/server_lookup.h"

namespace database {

inline constexpr char kConnectionString[] = "mongodb://127.0.0.1:27017";
inline constexpr char kDatabaseName[] = "rozavuvada_vora";
inline constexpr int kMaxPooledClients = 100;

// One pooled client with what this layer keeps beside it. Made when the client is first handed
// out and kept to the end of the process, like the client itself.
struct PooledClient {
  mongoc_client_t* client = nullptr;
  // The client's own session, in which its leases' commands run (lease.h): started on the
  // worker, dropped after a network error as the driver drops its own.
  mongoc_client_session_t* session = nullptr;
  bool sessionsUnsupported = false;  // the server offers none, so the driver starts none either
  ClientStreams streams;
  ServerLookup server;
  ClientWorker worker;
};

// Creates the pool for `connectionString` (checked by connection_settings.h), with the
// service's own settings, the monitoring callbacks and the diagnostic log from the environment.
// Contacts no server. False with `error` set when the client cannot be created.
bool createClientPool(const std::string& connectionString, std::string* error);

// Starts the driver's background monitoring (it begins with the pool's first client) and the
// prodder.
void startMonitoring();

// False until createClientPool has succeeded.
bool poolCreated();

// The request slots: one per client that may carry commands.
Semaphore& clientSlots();

// For the holder of a slot: a pooled client, without waiting.
PooledClient& popClient();
// Gives a client back to the pool (its holder then gives its slot back).
void pushClient(PooledClient& pooled);

}  // namespace database
