#include "database/client_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "database/command_metrics.h"
#include "database/deadline_stream.h"
#include "database/deadline_timer.h"
#include "database/diagnostic_log.h"
#include "database/semaphore.h"
#include "database/topology.h"

namespace database {

DatabaseHandle db;

// One pooled client with its stream deadline and its worker thread. Made when the client is
// first handed out and kept to the end of the process, like the client itself.
struct PooledClient {
  mongoc_client_t* client = nullptr;
  ClientStreams streams;

  // The server that takes primary reads and writes, as last looked up in the driver's view of
  // the deployment, for the topology generation `serverGeneration` (~0: never looked up).
  std::uint64_t serverGeneration = ~std::uint64_t{0};
  std::uint32_t serverId = 0;  // 0: none usable
  bool serverIsStandalone = false;
  std::string serverAddress;

  // The client's worker runs only while it has jobs: a thread exists for a job handed off, not
  // for a client that has none, so threads follow the database work in progress.
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool workerRunning = false;

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
    if (!workerRunning) {
      workerRunning = true;
      std::thread([this] { work(); }).detach();
    }
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (jobs.empty()) {
          workerRunning = false;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

namespace {

// The connect time-out and the driver's own server-selection time-out (bounding its re-selection
// inside a retry; every other wait is ours and ends at the operation's deadline).
constexpr std::int32_t kConnectTimeoutMs = 30000;
constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
// One client more than the request slots: the prodder holds one for good. It only runs server
// selection and never opens a connection for commands, so at most 100 connections per server
// carry commands.
constexpr std::uint32_t kPoolSize = kMaxPooledClients + 1;
constexpr auto kProdPause = std::chrono::milliseconds(50);

struct ClientPool {
  mongoc_client_pool_t* pool = nullptr;
  Semaphore slots{kMaxPooledClients};
  std::mutex clientsMutex;
  std::unordered_map<mongoc_client_t*, PooledClient*> clients;
};

ClientPool* thePool = nullptr;  // written once at start-up, before any request thread exists

void ignoreDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

bool logs(LogComponent component, LogLevel level = LogLevel::kDebug) {
  return diagnosticLog().enabled(component, level);
}

void logCheckout(const char* message, const char* reason = nullptr) {
  if (!logs(LogComponent::kConnection)) return;
  LogRecord record(message);
  if (reason) record.text("reason", reason);
  diagnosticLog().write(record);
}

void logSelection(const char* message, const char* failure = nullptr,
                  LogLevel level = LogLevel::kDebug) {
  if (!logs(LogComponent::kServerSelection, level)) return;
  LogRecord record(message);
  record.text("selector", "primary").text("topologyDescription",
                                           formatTopology(topologyMonitor().snapshot()));
  if (failure) record.text("failure", failure);
  diagnosticLog().write(record);
}

void commandStarted(const mongoc_apm_command_started_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_command_started_get_host(event);
  diagnosticLog().write(
      LogRecord("Command started")
          .document("command", documentJson(mongoc_apm_command_started_get_command(event)))
          .text("databaseName", mongoc_apm_command_started_get_database_name(event))
          .text("commandName", mongoc_apm_command_started_get_command_name(event))
          .number("requestId", mongoc_apm_command_started_get_request_id(event))
          .number("operationId", mongoc_apm_command_started_get_operation_id(event))
          .number("serverConnectionId", mongoc_apm_command_started_get_server_connection_id(event))
          .text("serverHost", host->host)
          .number("serverPort", host->port));
}

void commandSucceeded(const mongoc_apm_command_succeeded_t* event) {
  countCommandSucceeded(event);
  if (!logs(LogComponent::kCommand)) return;  // registered for the metrics alone
  const mongoc_host_list_t* host = mongoc_apm_command_succeeded_get_host(event);
  diagnosticLog().write(
      LogRecord("Command succeeded")
          .real("durationMS",
                static_cast<double>(mongoc_apm_command_succeeded_get_duration(event)) / 1000.0)
          .document("reply", documentJson(mongoc_apm_command_succeeded_get_reply(event)))
          .text("commandName", mongoc_apm_command_succeeded_get_command_name(event))
          .number("requestId", mongoc_apm_command_succeeded_get_request_id(event))
          .number("operationId", mongoc_apm_command_succeeded_get_operation_id(event))
          .text("serverHost", host->host)
          .number("serverPort", host->port));
}

void commandFailed(const mongoc_apm_command_failed_t* event) {
  countCommandFailed(event);
  if (!logs(LogComponent::kCommand)) return;  // registered for the metrics alone
  const mongoc_host_list_t* host = mongoc_apm_command_failed_get_host(event);
  bson_error_t error;
  mongoc_apm_command_failed_get_error(event, &error);
  diagnosticLog().write(
      LogRecord("Command failed")
          .real("durationMS",
                static_cast<double>(mongoc_apm_command_failed_get_duration(event)) / 1000.0)
          .text("failure", error.message)
          .text("commandName", mongoc_apm_command_failed_get_command_name(event))
          .number("requestId", mongoc_apm_command_failed_get_request_id(event))
          .number("operationId", mongoc_apm_command_failed_get_operation_id(event))
          .text("serverHost", host->host)
          .number("serverPort", host->port));
}

// Hands out the pooled client with its PooledClient, making the latter on first sight.
PooledClient* popClient() {
  mongoc_client_t* client = mongoc_client_pool_pop(thePool->pool);
  std::lock_guard lock(thePool->clientsMutex);
  PooledClient*& pooled = thePool->clients[client];
  if (!pooled) {
    pooled = new PooledClient();
    pooled->client = client;
    mongoc_client_set_stream_initiator(client, openDeadlineStream, &pooled->streams);
  }
  return pooled;
}

// While anyone waits for a server, keeps a server selection running on a client of its own:
// the driver's monitors check a server early only while one of its own selections waits.
[[noreturn]] void prod(mongoc_client_t* client) {
  for (;;) {
    topologyMonitor().waitForWaiters();
    bson_error_t error;
    if (mongoc_server_description_t* found = mongoc_client_select_server(client, false, nullptr, &error)) {
      mongoc_server_description_destroy(found);
    }
    std::this_thread::sleep_for(kProdPause);
  }
}

void releaseState(LeaseState& state) {
  if (state.cursor) {
    destroyCursor(state.client, state.cursor);
    state.cursor = nullptr;
  }
  if (state.collection) {
    mongoc_collection_destroy(state.collection);
    state.collection = nullptr;
  }
  if (state.pooled) {
    state.pooled->streams.deadline.store(0, std::memory_order_release);
    mongoc_client_pool_push(thePool->pool, state.client);
    state.pooled = nullptr;
    state.client = nullptr;
    thePool->slots.release();
    metrics::slotReleased();
    logCheckout("Connection checked in");
  }
}

}  // namespace

bool createClientPool(std::string* error) {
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
  mongoc_uri_t* uri = mongoc_uri_new_with_error(kConnectionString, &uriError);
  if (!uri) {
    *error = uriError.message;
    return false;
  }
  // 1.23 would connect directly to a lone seed; the deployment is to be discovered from it.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, false);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMs);
  // Reads are retried by the operations themselves, by the same rules: the driver's retry
  // selects a server again, which may wait past the deadline on the caller's thread.
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &uriError);
  mongoc_uri_destroy(uri);
  if (!pool) {
    *error = uriError.message;
    return false;
  }
  mongoc_client_pool_max_size(pool, kPoolSize);

  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  topologyMonitor().addCallbacks(callbacks);
  // Command events copy every command: registered only when someone reads them.
  if (logs(LogComponent::kCommand)) mongoc_apm_set_command_started_cb(callbacks, commandStarted);
  if (logs(LogComponent::kCommand) || metrics::enabled()) {
    mongoc_apm_set_command_succeeded_cb(callbacks, commandSucceeded);
    mongoc_apm_set_command_failed_cb(callbacks, commandFailed);
  }
  mongoc_client_pool_set_apm_callbacks(pool, callbacks, &topologyMonitor());
  mongoc_apm_callbacks_destroy(callbacks);

  thePool = new ClientPool();
  thePool->pool = pool;
  return true;
}

void startMonitoring() {
  PooledClient* prodder = popClient();
  std::thread([client = prodder->client] { prod(client); }).detach();
}

void destroyCursor(mongoc_client_t* client, mongoc_cursor_t* cursor) {
  if (mongoc_cursor_get_id(cursor) != 0) {
    bson_error_t error;
    if (mongoc_server_description_t* handshake = mongoc_client_get_handshake_description(
            client, mongoc_cursor_get_hint(cursor), nullptr, &error)) {
      mongoc_server_description_destroy(handshake);
    }
  }
  mongoc_cursor_destroy(cursor);
}

Lease::Lease(Deadline deadline) : deadline_(deadline), state_(std::make_shared<LeaseState>()) {}

Lease::~Lease() {
  if (metrics::enabled() && (abandoned_ || expired())) metrics::deadlineExpired();
  if (!abandoned_) releaseState(*state_);
}

// Takes a pooled client for the slot just taken; never blocks, the slots being fewer than the
// pool's clients.
void Lease::checkOut() {
  PooledClient* pooled = popClient();
  state_->pooled = pooled;
  state_->client = pooled->client;
  pooled->streams.deadline.store(toStreamDeadline(deadline_), std::memory_order_release);
  logCheckout("Connection checked out");
}

service::Task<bool> Lease::takeSlot() {
  if (state_->pooled) co_return true;
  if (abandoned_ || !thePool) co_return false;
  logCheckout("Connection checkout started");
  metrics::SlotWait slotWait;
  const bool taken = co_await thePool->slots.acquireBy(deadline_);
  if (!taken) {
    logCheckout("Connection checkout failed", "Wait queue timeout elapsed without a connection becoming available");
    co_return false;
  }
  slotWait.granted();
  checkOut();
  co_return true;
}

bool Lease::acquire() {
  if (acquired_) return true;
  if (abandoned_ || !thePool) return false;
  if (!state_->pooled) {
    logCheckout("Connection checkout started");
    metrics::SlotWait slotWait;
    if (!thePool->slots.acquireUntil(deadline_)) {
      logCheckout("Connection checkout failed", "Wait queue timeout elapsed without a connection becoming available");
      return false;
    }
    slotWait.granted();
    checkOut();
  }

  logSelection("Server selection started");
  if (!topologyMonitor().hasUsableServerNow()) {
    logSelection("Waiting for suitable server to become available", nullptr, LogLevel::kInfo);
  }
  if (!topologyMonitor().waitForUsableServer(deadline_)) {
    logSelection("Server selection failed", "context deadline exceeded");
    return false;
  }
  logSelection("Server selection succeeded");
  acquired_ = true;
  return true;
}

bool Lease::takeCollection(const DatabaseHandle& database, const std::string& name) {
  if (!acquired_ || abandoned_ || !database.name) return false;
  if (!state_->collection) {
    state_->collection = mongoc_client_get_collection(state_->client, database.name, name.c_str());
  }
  return state_->collection != nullptr;
}

namespace {

bool takesPrimaryWork(mongoc_server_description_t* server) {
  const std::string kind = mongoc_server_description_type(server);
  return kind == "Standalone" || kind == "RSPrimary" || kind == "Mongos";
}

// Looks up, once per topology generation, the server that takes this client's work.
void refreshServer(PooledClient& pooled) {
  const std::uint64_t generation = topologyMonitor().generation();
  if (pooled.serverGeneration == generation) return;
  pooled.serverGeneration = generation;
  pooled.serverId = 0;
  size_t count = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(pooled.client, &count);
  // Only when exactly one server can take the work: with several (mongos routers), the
  // driver's choice among them is its own.
  mongoc_server_description_t* chosen = nullptr;
  int candidates = 0;
  for (size_t i = 0; i < count; ++i) {
    if (takesPrimaryWork(servers[i])) {
      chosen = servers[i];
      ++candidates;
    }
  }
  if (candidates == 1) {
    pooled.serverId = mongoc_server_description_id(chosen);
    pooled.serverIsStandalone = std::string(mongoc_server_description_type(chosen)) == "Standalone";
    pooled.serverAddress = mongoc_server_description_host(chosen)->host_and_port;
  }
  mongoc_server_descriptions_destroy_all(servers, count);
}

}  // namespace

bool Lease::runsHere(Work work) {
  if (!acquire()) return false;
  PooledClient& pooled = *state_->pooled;
  refreshServer(pooled);
  state_->serverId = 0;
  if (pooled.serverId == 0 || !pooled.streams.hasReady(pooled.serverAddress)) return false;
  // Writes carry no server id: the driver selects the server itself, and retries them (with a
  // second selection) except on a stand-alone server.
  if (work == Work::kWrite && !pooled.serverIsStandalone) return false;
  state_->serverId = pooled.serverId;
  return true;
}

Lease::OnThisThread::OnThisThread(Lease& lease) : streams_(lease.state_->pooled->streams) {
  streams_.openingBounded.store(true, std::memory_order_relaxed);
}

Lease::OnThisThread::~OnThisThread() { streams_.openingBounded.store(false, std::memory_order_relaxed); }

// One job's meeting point between the caller and the worker. Whoever decides first under the
// mutex (the job's end, or the caller's deadline) settles it; a suspended caller is resumed by
// that side alone.
struct Handoff {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool givenUp = false;
  bool ok = false;
  std::coroutine_handle<> caller;  // a suspended caller, with its Resumer
  service::Resumer* resumer = nullptr;
  DeadlineTimer::Id deadlineTimer = 0;
};

bool Lease::run(std::function<bool(LeaseState&)> job) {
  if (!acquire()) return false;
  auto handoff = std::make_shared<Handoff>();
  state_->pooled->post([handoff, state = state_, job = std::move(job)] {
    const bool ok = job(*state);
    std::unique_lock lock(handoff->mutex);
    handoff->done = true;
    handoff->ok = ok;
    if (handoff->givenUp) {
      lock.unlock();
      releaseState(*state);
      return;
    }
    handoff->finished.notify_one();
  });
  std::unique_lock lock(handoff->mutex);
  if (!handoff->finished.wait_until(lock, deadline_, [&] { return handoff->done; })) {
    handoff->givenUp = true;
    abandoned_ = true;
    return false;
  }
  return handoff->ok;
}

bool Lease::WorkerRun::await_ready() {
  if (service::currentResumer() == nullptr) {
    ok_ = lease_.run(std::move(job_));
    return true;
  }
  ok_ = false;
  return !lease_.acquire();  // no client or no server by the deadline: nothing to run
}

void Lease::WorkerRun::await_suspend(std::coroutine_handle<> caller) {
  auto handoff = std::make_shared<Handoff>();
  handoff->caller = caller;
  handoff->resumer = service::currentResumer();
  handoff_ = handoff;
  const Deadline deadline = lease_.deadline_;
  std::shared_ptr<LeaseState> state = lease_.state_;
  std::function<bool(LeaseState&)> job = std::move(job_);
  // Both sides are set up under the hand-off's lock, so neither can settle (and resume the
  // caller, which may free this awaiter and its lease) before both exist. Nothing below the
  // lock's scope touches the awaiter.
  std::lock_guard setUp(handoff->mutex);
  state->pooled->post([handoff, state, job = std::move(job)] {
    const bool ok = job(*state);
    DeadlineTimer::Id deadlineTimer;
    {
      std::lock_guard lock(handoff->mutex);
      if (handoff->givenUp) {
        releaseState(*state);  // the caller left at its deadline; the client goes back now
        return;
      }
      handoff->done = true;
      handoff->ok = ok;
      deadlineTimer = handoff->deadlineTimer;
    }
    DeadlineTimer::shared().cancel(deadlineTimer);
    handoff->resumer->resume(handoff->caller);
  });
  handoff->deadlineTimer = DeadlineTimer::shared().schedule(deadline, [handoff] {
    {
      std::lock_guard lock(handoff->mutex);
      if (handoff->done) return;
      handoff->givenUp = true;
    }
    handoff->resumer->resume(handoff->caller);
  });
}

bool Lease::WorkerRun::await_resume() {
  if (!handoff_) return ok_;
  if (handoff_->givenUp) {
    lease_.abandoned_ = true;
    return false;
  }
  return handoff_->ok;
}

}  // namespace database
