// The process-wide pool of driver clients and the request permits in front of it. Driver
// objects other than the pool belong to one thread at a time, so a piece of work takes a
// request permit, then a pooled client (lease.h), and gives both back on every way out; the
// client's driver calls run on its own worker, a database thread.
//
// Guarantees: at most kMaxPooledClients clients carry requests' commands at a time (one permit
// each, handed out in arrival order); taking a client after a permit never blocks and makes no
// driver call (the clients are taken out of the driver's pool when monitoring starts, and kept
// in a list of this layer's); each pooled client keeps, until closeClientPool, its
// deadline-bound streams, its server lookup, its collection and its worker. The pool's
// creation contacts no server; monitoring starts with the first client, together with the
// prodder thread, which keeps the driver's monitors checking early while anyone waits for a
// usable server.
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "core/semaphore.h"
#include "database/client_worker.h"
#include "database/deadline_stream.h"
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
  // The collection last used on this client, kept for the next lease that names it.
  mongoc_collection_t* collection = nullptr;
  std::string collectionName;
  ClientStreams streams;
  ServerLookup server;
  ClientWorker worker;
};

// Creates the pool for `connectionString` (checked by connection_settings.h), with the
// service's own settings, the monitoring callbacks and the diagnostic log from the environment.
// Contacts no server. False with `error` set when the client cannot be created.
bool createClientPool(const std::string& connectionString, std::string* error);

// Starts the driver's background monitoring (it begins with the pool's first client) and the
// prodder; takes every client out of the driver's pool.
void startMonitoring();

// Stops and joins every database thread (the readiness check, the prodder, the clients'
// workers after their queued jobs, the timer thread) and destroys the pool. Nothing may call
// the database after it. Destroying the driver's pool ends its server sessions (the driver
// sends endSessions when it knows a server).
void closeClientPool();

// False until createClientPool has succeeded.
bool poolCreated();

// The request permits: one per client that may carry commands. Awaited by requests, suspended.
core::Semaphore& requestPermits();

// For the holder of a request permit: a pooled client, without waiting or calling the driver.
PooledClient& popClient();
// Gives a client back (its holder then gives its permit back); no driver call.
void pushClient(PooledClient& pooled);

}  // namespace database
