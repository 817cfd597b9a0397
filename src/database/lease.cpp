// The lease: the slot and client taken and given back, the server named, and the work placed
// on the caller's thread or on the client's worker.
#include "database/lease.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "database/client_worker.h"
#include "database/diagnostic_log.h"
#include "database/readiness.h"
#include "database/topology.h"
#include "metrics/metrics.h"

namespace database {
namespace {

// How long to wait before looking again when the monitor knows a usable server that the
// driver's description, which may lag its events by a moment, does not show yet.
constexpr auto kLookupPause = std::chrono::milliseconds(1);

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

constexpr char kSlotTimeout[] = "Wait queue timeout elapsed without a connection becoming available";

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
    pushClient(*state.pooled);
    state.pooled = nullptr;
    state.client = nullptr;
    clientSlots().release();
    metrics::slotReleased();
    logCheckout("Connection checked in");
  }
}

// The client's session, started on the worker only: the driver may wait for its own server
// selection to start it.
void startSession(PooledClient& pooled) {
  if (pooled.session) return;
  mongoc_session_opt_t* opts = mongoc_session_opts_new();
  mongoc_session_opts_set_causal_consistency(opts, false);
  bson_error_t error;
  pooled.session = mongoc_client_start_session(pooled.client, opts, &error);
  mongoc_session_opts_destroy(opts);
  // A server that offers no sessions gets no session from the driver either.
  pooled.sessionsUnsupported =
      !pooled.session && error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE;
}

// After a network error the server may still hold the session for a command it did not finish:
// the session is dropped, as the driver drops its own, and the next job on the worker starts
// another.
void dropDirtySession(PooledClient& pooled) {
  if (pooled.session && mongoc_client_session_get_dirty(pooled.session)) {
    mongoc_client_session_destroy(pooled.session);
    pooled.session = nullptr;
  }
}

// A job on the worker, in the client's session.
std::function<bool()> inSession(std::shared_ptr<LeaseState> state, Lease::Job job) {
  return [state = std::move(state), job = std::move(job)] {
    startSession(*state->pooled);
    const bool ok = job(*state);
    dropDirtySession(*state->pooled);
    return ok;
  };
}

}  // namespace

bool appendSession(const LeaseState& held, bson_t* opts) {
  if (!held.pooled || !held.pooled->session) return true;
  bson_error_t error;
  return mongoc_client_session_append(held.pooled->session, opts, &error);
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

std::optional<ServerChoice> nameServer(LeaseState& held, Deadline deadline) {
  assert(held.pooled);
  for (;;) {
    if (!topologyMonitor().waitForUsableServer(deadline)) return std::nullopt;
    const ServerChoice& found = held.pooled->server.find(held.client);
    if (found.id != 0) {
      held.serverId = found.id;
      held.standalone = found.standalone;
      return found;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLookupPause, left));
  }
}

Lease::Lease(Deadline deadline, Counted counted)
    : deadline_(deadline), state_(std::make_shared<LeaseState>()), counted_(counted) {}

Lease::~Lease() {
  if (metrics::enabled() && (abandoned_ || expired())) {
    if (counted_ == Counted::kYes) metrics::deadlineExpired();
    // Only a wait for the named server's answer says the server stopped answering; a wait for
    // a slot or for a usable server says nothing of it.
    if (acquired_) noteDeadlineExpired();
  }
  if (!abandoned_) releaseState(*state_);
}

LeaseState& Lease::state() {
  assert(!abandoned_);  // the worker owns the state of a lease given up
  return *state_;
}

// Takes a pooled client for the slot just taken; never blocks, the slots being fewer than the
// pool's clients.
void Lease::checkOut() {
  assert(!state_->pooled);  // one client per lease
  PooledClient& pooled = popClient();
  state_->pooled = &pooled;
  state_->client = pooled.client;
  pooled.streams.deadline.store(toStreamDeadline(deadline_), std::memory_order_release);
  logCheckout("Connection checked out");
}

core::Task<bool> Lease::takeSlot() {
  if (state_->pooled) co_return true;
  if (abandoned_ || !poolCreated()) co_return false;
  logCheckout("Connection checkout started");
  metrics::SlotWait slotWait;
  const bool taken = co_await clientSlots().acquireBy(deadline_);
  if (!taken) {
    logCheckout("Connection checkout failed", kSlotTimeout);
    co_return false;
  }
  slotWait.granted();
  checkOut();
  co_return true;
}

bool Lease::acquire() {
  if (acquired_) return true;
  if (abandoned_ || !poolCreated()) return false;
  if (!state_->pooled) {
    logCheckout("Connection checkout started");
    metrics::SlotWait slotWait;
    if (!clientSlots().acquireUntil(deadline_)) {
      logCheckout("Connection checkout failed", kSlotTimeout);
      return false;
    }
    slotWait.granted();
    checkOut();
  }
  logSelection("Server selection started");
  if (!topologyMonitor().hasUsableServerNow()) {
    logSelection("Waiting for suitable server to become available", nullptr, LogLevel::kInfo);
  }
  const std::optional<ServerChoice> named = nameServer(*state_, deadline_);
  if (!named) {
    logSelection("Server selection failed", "context deadline exceeded");
    return false;
  }
  server_ = *named;
  logSelection("Server selection succeeded");
  acquired_ = true;
  return true;
}

bool Lease::takeCollection(const char* databaseName, const std::string& name) {
  if (!acquired_ || abandoned_ || !databaseName) return false;
  if (!state_->collection) {
    state_->collection = mongoc_client_get_collection(state_->client, databaseName, name.c_str());
  }
  return state_->collection != nullptr;
}

bool Lease::runsHere(Work work) {
  if (!acquire()) return false;
  assert(state_->serverId == server_.id && server_.id != 0);  // acquire named the server
  if (!state_->pooled->session && !state_->pooled->sessionsUnsupported) return false;
  if (!state_->pooled->streams.hasReady(server_.address)) return false;
  return work == Work::kRead || (work == Work::kWrite && server_.standalone);
}

Lease::OnThisThread::OnThisThread(Lease& lease) : pooled_(*lease.state().pooled) {
  pooled_.streams.openingBounded.store(true, std::memory_order_relaxed);
}

Lease::OnThisThread::~OnThisThread() {
  pooled_.streams.openingBounded.store(false, std::memory_order_relaxed);
  dropDirtySession(pooled_);
}

bool Lease::run(Job job) {
  if (!acquire()) return false;
  std::shared_ptr<LeaseState> state = state_;
  bool givenUp = false;
  const bool ok = Handoff::runWaiting(
      state->pooled->worker, deadline_, inSession(state, std::move(job)),
      [state] { releaseState(*state); }, &givenUp);
  if (givenUp) abandoned_ = true;
  return ok;
}

bool Lease::WorkerRun::await_ready() {
  if (core::currentResumer() == nullptr) {
    ok_ = lease_.run(std::move(job_));
    return true;
  }
  ok_ = false;
  return !lease_.acquire();  // no client or no server by the deadline: nothing to run
}

void Lease::WorkerRun::await_suspend(std::coroutine_handle<> caller) {
  std::shared_ptr<LeaseState> state = lease_.state_;
  // Nothing after this call touches the awaiter: the caller may be resumed, and free it, at once.
  Handoff::runResuming(
      handoff_, state->pooled->worker, lease_.deadline_, inSession(state, std::move(job_)),
      [state] { releaseState(*state); }, caller, core::currentResumer());
}

bool Lease::WorkerRun::await_resume() {
  if (!handoff_) return ok_;
  if (handoff_->givenUp()) {
    lease_.abandoned_ = true;
    return false;
  }
  return handoff_->succeeded();
}

}  // namespace database
