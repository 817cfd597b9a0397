// The lease: the permit and client taken and given back, the server named, and every step's
// driver work on the client's worker.
#include "database/lease.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <thread>

#include "core/event_loop.h"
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
  record.text("selector", "primary")
      .text("topologyDescription", formatTopology(topologyMonitor().snapshot()));
  if (failure) record.text("failure", failure);
  diagnosticLog().write(record);
}

constexpr char kSlotTimeout[] =
    "Wait queue timeout elapsed without a connection becoming available";

// Gives the client and its permit back; no driver call (a cursor is closed on the worker first).
void releaseState(LeaseState& state) {
  assert(!state.cursor);
  if (state.pooled) {
    pushClient(*state.pooled);
    state.pooled = nullptr;
    state.client = nullptr;
    requestPermits().release();
    metrics::slotReleased();
    logCheckout("Connection checked in");
  }
}

// On the worker: what the lease left of the driver's, then the client and the permit back.
void finishOnWorker(LeaseState& state) {
  if (state.cursor) {
    destroyCursor(state.client, state.cursor);
    state.cursor = nullptr;
  }
  releaseState(state);
}

// The client's session: the driver may wait for its own server selection to start it.
void startSession(PooledClient& pooled) {
  if (pooled.session) return;
  mongoc_session_opt_t* opts = mongoc_session_opts_new();
  mongoc_session_opts_set_causal_consistency(opts, false);
  bson_error_t error;
  pooled.session = mongoc_client_start_session(pooled.client, opts, &error);
  mongoc_session_opts_destroy(opts);
  // A server that offers no sessions gets no session from the driver either.
  pooled.sessionsUnsupported = !pooled.session && error.domain == MONGOC_ERROR_CLIENT &&
                               error.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE;
}

// After a network error the server may still hold the session for a command it did not finish:
// the session is dropped, as the driver drops its own, and the next step starts another.
void dropDirtySession(PooledClient& pooled) {
  if (pooled.session && mongoc_client_session_get_dirty(pooled.session)) {
    mongoc_client_session_destroy(pooled.session);
    pooled.session = nullptr;
  }
}

// The first step's wait for a server, with its log lines.
bool nameServerLogged(LeaseState& held, Deadline deadline) {
  logSelection("Server selection started");
  if (!topologyMonitor().hasUsableServerNow()) {
    logSelection("Waiting for suitable server to become available", nullptr, LogLevel::kInfo);
  }
  if (!nameServer(held, deadline)) {
    logSelection("Server selection failed", "context deadline exceeded");
    return false;
  }
  logSelection("Server selection succeeded");
  held.named.store(true, std::memory_order_release);
  return true;
}

// A step's job on the worker: the server named (once per lease), in the client's session.
std::function<bool()> onWorker(std::shared_ptr<LeaseState> state, Lease::Job job,
                               Deadline deadline) {
  return [state = std::move(state), job = std::move(job), deadline] {
    if (!state->named.load(std::memory_order_acquire) && !nameServerLogged(*state, deadline))
      return false;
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
    // a permit or for a usable server says nothing of it.
    if (state_->named.load(std::memory_order_acquire)) noteDeadlineExpired();
  }
  if (abandoned_) return;  // the worker gives everything back
  if (state_->cursor) {
    // A cursor left open is closed by the worker (no caller waits for it), which then gives
    // the client back.
    std::shared_ptr<LeaseState> state = state_;
    state->pooled->worker.post([state] { finishOnWorker(*state); });
    return;
  }
  releaseState(*state_);
}

LeaseState& Lease::state() {
  assert(!abandoned_);  // the worker owns the state of a lease given up
  return *state_;
}

// The first step's wait: a request permit in arrival order, then a pooled client, which never
// waits, the permits being as many as the clients.
core::Task<bool> Lease::takePermit() {
  logCheckout("Connection checkout started");
  metrics::SlotWait slotWait;
  const bool taken = co_await requestPermits().acquireBy(deadline_);
  if (!taken) {
    logCheckout("Connection checkout failed", kSlotTimeout);
    co_return false;
  }
  slotWait.granted();
  PooledClient& pooled = popClient();
  state_->pooled = &pooled;
  state_->client = pooled.client;
  pooled.streams.deadline.store(toStreamDeadline(deadline_), std::memory_order_release);
  logCheckout("Connection checked out");
  co_return true;
}

// The door: suspends the caller while the job runs on the client's worker. The deadline is a
// timer of the caller's own loop, which resumes the caller there in any case: armed and
// cancelled on that thread, it costs no hand-off to another thread, and the job's end is one
// post to the loop.
class Lease::OnWorker {
 public:
  OnWorker(Lease& lease, Job job) : lease_(lease), job_(std::move(job)) {}
  bool await_ready() {
    assert(core::currentResumer() != nullptr && "a database step awaited with no current Resumer");
    assert(core::currentLoop() != nullptr && "a database step awaited off an event loop");
    // Then it fails at once: nothing could resume it, or time its deadline.
    return core::currentResumer() == nullptr || core::currentLoop() == nullptr;
  }
  void await_suspend(std::coroutine_handle<> caller) {
    std::shared_ptr<LeaseState> state = lease_.state_;
    handoff_ = std::make_shared<Handoff>(caller, core::currentResumer());
    deadline_.emplace(*core::currentLoop(), lease_.deadline_);
    deadline_->async_wait([handoff = handoff_](const std::error_code& error) {
      if (!error) (void)handoff->expire();
    });
    // Nothing after this call touches the awaiter: the caller may be resumed, and free it, at once.
    Handoff::run(handoff_, state->pooled->worker,
                 onWorker(state, std::move(job_), lease_.deadline_),
                 [state] { finishOnWorker(*state); });
  }
  bool await_resume() {
    if (!handoff_) return false;
    // Back on the loop that runs the timer: a deadline still to come is no longer wanted.
    deadline_->cancel();
    if (handoff_->givenUp()) {
      lease_.abandoned_ = true;
      return false;
    }
    return handoff_->succeeded();
  }

 private:
  Lease& lease_;
  Job job_;
  std::shared_ptr<Handoff> handoff_;
  std::optional<asio::steady_timer> deadline_;
};

core::Task<bool> Lease::step(Job job) {
  if (abandoned_ || !poolCreated()) co_return false;
  if (!state_->pooled) {
    const bool taken = co_await takePermit();
    if (!taken) co_return false;
  }
  const bool ok = co_await OnWorker(*this, std::move(job));
  co_return ok;
}

}  // namespace database
