// The pool: the driver's settings, the monitoring and command callbacks, the pooled clients'
// companions, and the prodder.
#include "database/client_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>

#include "database/command_log.h"
#include "database/diagnostic_log.h"
#include "database/driver_threads.h"
#include "database/readiness.h"
#include "database/timer_thread.h"
#include "database/topology.h"

namespace database {
namespace {

// The driver's time-out for opening a connection. Only a worker, which its caller may leave at
// the deadline, waits for it: a handshake given up half way would make the driver mark the
// server Unknown for every request.
constexpr std::int32_t kConnectTimeoutMs = 30000;
// The driver's own server-selection time-out. Requests never wait for it: every driver call of
// theirs names its server (server_lookup.h). Only the prodder's selections and the driver's
// retry of a retryable write (on a worker, after its caller may have left) run under it.
constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
// One client more than the request slots: the prodder holds one for good. It only runs server
// selection and never opens a connection for commands, so at most 100 connections per server
// carry commands.
constexpr std::uint32_t kPoolSize = kMaxPooledClients + 1;
// The prodder's pause between two selections while someone waits for a server.
constexpr auto kProdPause = std::chrono::milliseconds(50);

struct ClientPool {
  mongoc_client_pool_t* pool = nullptr;
  core::Semaphore permits{kMaxPooledClients, &databaseTimers()};
  std::vector<std::unique_ptr<PooledClient>> clients;  // every client, taken from the driver
  std::mutex freeMutex;
  std::vector<PooledClient*> free;  // those no lease holds
  mongoc_client_t* prodderClient = nullptr;
  std::thread prodder;
};

ClientPool* thePool = nullptr;  // written at start-up and at the close, while no request runs

void ignoreDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

// The prodder thread ("db-prodder"): while anyone waits for a server, keeps a server selection
// running on a client of its own: the driver's monitors check a server early only while one of
// its own selections waits. Ends when the pool closes.
void prod(mongoc_client_t* client) {
  pthread_setname_np(pthread_self(), "db-prodder");
  for (;;) {
    if (!topologyMonitor().waitForWaiters()) return;
    bson_error_t error;
    if (mongoc_server_description_t* found =
            mongoc_client_select_server(client, false, nullptr, &error)) {
      mongoc_server_description_destroy(found);
    }
    std::this_thread::sleep_for(kProdPause);
  }
}

}  // namespace

bool createClientPool(const std::string& connectionString, std::string* error) {
  assert(!thePool);  // once, at start-up
  mongoc_log_set_handler(ignoreDriverLog, nullptr);
  mongoc_init();
  // The driver (initialised when it is loaded) keeps its performance counters in a shared-memory
  // file named after the process, which only its clean-up removes; the process never cleans up,
  // so every run would leave one behind. The mapping stays valid without the name.
  shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());

  const LogSettings settings = readLogSettings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
  if (!diagnosticLog().open(settings, error)) return false;

  bson_error_t uriError;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(connectionString.c_str(), &uriError);
  if (!uri) {
    *error = uriError.message;
    return false;
  }
  // 1.23 would connect directly to a lone seed; the deployment is to be discovered from it.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, false);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 kServerSelectionTimeoutMs);
  // Reads are retried by the operations themselves, by the same rules, on a server that they
  // name: the driver's retry would select a server again.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);

  // TLS options of the string reach the driver's monitoring connections through the pool
  // (which takes them from the string); the pooled clients' own connections take them from the
  // string in openDeadlineStream.
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &uriError);
  mongoc_uri_destroy(uri);
  if (!pool) {
    *error = uriError.message;
    return false;
  }
  mongoc_client_pool_max_size(pool, kPoolSize);

  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  topologyMonitor().addCallbacks(callbacks);
  addCommandCallbacks(callbacks);
  mongoc_client_pool_set_apm_callbacks(pool, callbacks, &topologyMonitor());
  mongoc_apm_callbacks_destroy(callbacks);

  thePool = new ClientPool();
  thePool->pool = pool;
  return true;
}

bool poolCreated() { return thePool != nullptr; }

core::Semaphore& requestPermits() {
  assert(thePool);
  return thePool->permits;
}

// Every permit holder finds a client free: there are as many clients as permits.
PooledClient& popClient() {
  assert(thePool);
  std::lock_guard lock(thePool->freeMutex);
  assert(!thePool->free.empty());
  PooledClient* pooled = thePool->free.back();
  thePool->free.pop_back();
  return *pooled;
}

void pushClient(PooledClient& pooled) {
  assert(thePool);
  pooled.streams.deadline.store(0, std::memory_order_release);
  std::lock_guard lock(thePool->freeMutex);
  thePool->free.push_back(&pooled);
}

// Start-up, before any request: the first pop starts the driver's monitoring.
void startMonitoring() {
  assert(thePool && !thePool->prodderClient);
  thePool->prodderClient = mongoc_client_pool_pop(thePool->pool);
  for (int i = 0; i < kMaxPooledClients; ++i) {
    auto pooled = std::make_unique<PooledClient>();
    pooled->client = mongoc_client_pool_pop(thePool->pool);
    mongoc_client_set_stream_initiator(pooled->client, openDeadlineStream, &pooled->streams);
    thePool->free.push_back(pooled.get());
    thePool->clients.push_back(std::move(pooled));
  }
  thePool->prodder = std::thread([client = thePool->prodderClient] { prod(client); });
}

void closeClientPool() {
  if (!thePool) return;
  stopReadinessCheck();
  topologyMonitor().stopWaitingForWaiters();
  if (thePool->prodder.joinable()) thePool->prodder.join();
  for (const auto& pooled : thePool->clients) pooled->worker.stop();
  stopDatabaseTimers();
  // Every database thread has ended: the driver objects are this thread's now (the pool's
  // destruction ends the sessions on the server).
  const DriverThreadScope driverThread;
  for (const auto& pooled : thePool->clients) {
    if (pooled->collection) mongoc_collection_destroy(pooled->collection);
    if (pooled->session) mongoc_client_session_destroy(pooled->session);
    mongoc_client_pool_push(thePool->pool, pooled->client);
  }
  if (thePool->prodderClient) mongoc_client_pool_push(thePool->pool, thePool->prodderClient);
  mongoc_client_pool_destroy(thePool->pool);
  delete thePool;
  thePool = nullptr;
}

}  // namespace database
