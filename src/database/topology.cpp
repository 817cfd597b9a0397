// The topology monitor: the driver's monitoring events folded into a snapshot of the servers,
// the one usability rule, and the wait for a usable server.
#include "database/topology.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "database/diagnostic_log.h"
#include "database/readiness.h"

namespace database {
namespace {

// The context is an untyped pointer cast without a check, so whoever registers the callbacks must
// pass a TopologyMonitor as the event context; anything else is undefined behaviour.
TopologyMonitor& monitorOf(void* context) { return *static_cast<TopologyMonitor*>(context); }

std::string hostPort(const mongoc_host_list_t* host) { return host->host_and_port; }

// The level is tested here, but the caller has already built the record by then. Callbacks with
// costly fields (a formatted topology, a reply as JSON) therefore test it themselves first.
void logTopology(const LogRecord& record) {
  if (diagnosticLog().enabled(LogComponent::kTopology, LogLevel::kDebug)) {
    diagnosticLog().write(record);
  }
}

// The monitor is updated before the log line is built, because newDescription is formatted from
// the monitor's own snapshot rather than from the event. That snapshot takes the mutex a second
// time, so it may already include a later event.
void topologyChanged(const mongoc_apm_topology_changed_t* event) {
  monitorOf(mongoc_apm_topology_changed_get_context(event))
      .onTopologyChanged(mongoc_apm_topology_changed_get_new_description(event));
  if (diagnosticLog().enabled(LogComponent::kTopology, LogLevel::kDebug)) {
    logTopology(
        LogRecord("Topology description changed")
            .text("previousDescription",
                  mongoc_topology_description_type(
                      mongoc_apm_topology_changed_get_previous_description(event)))
            .text("newDescription",
                  formatTopology(
                      monitorOf(mongoc_apm_topology_changed_get_context(event)).snapshot())));
  }
}

void topologyOpening(const mongoc_apm_topology_opening_t*) {
  logTopology(LogRecord("Starting topology monitoring"));
}

void serverOpening(const mongoc_apm_server_opening_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_server_opening_get_host(event);
  monitorOf(mongoc_apm_server_opening_get_context(event)).onServerOpening(host);
  logTopology(LogRecord("Starting server monitoring")
                  .text("serverHost", host->host)
                  .number("serverPort", host->port));
}

// The host belongs to the event, not to the monitor's entry, so it can still be logged after
// onServerClosed has erased that entry.
void serverClosed(const mongoc_apm_server_closed_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_server_closed_get_host(event);
  monitorOf(mongoc_apm_server_closed_get_context(event)).onServerClosed(host);
  logTopology(LogRecord("Stopped server monitoring")
                  .text("serverHost", host->host)
                  .number("serverPort", host->port));
}

void serverChanged(const mongoc_apm_server_changed_t* event) {
  monitorOf(mongoc_apm_server_changed_get_context(event))
      .onServerChanged(mongoc_apm_server_changed_get_new_description(event));
}

void heartbeatStarted(const mongoc_apm_server_heartbeat_started_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_server_heartbeat_started_get_host(event);
  logTopology(LogRecord("Server heartbeat started")
                  .text("serverHost", host->host)
                  .number("serverPort", host->port)
                  .flag("awaited", mongoc_apm_server_heartbeat_started_get_awaited(event)));
}

void heartbeatSucceeded(const mongoc_apm_server_heartbeat_succeeded_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_server_heartbeat_succeeded_get_host(event);
  monitorOf(mongoc_apm_server_heartbeat_succeeded_get_context(event)).onHeartbeatSucceeded(host);
  if (diagnosticLog().enabled(LogComponent::kTopology, LogLevel::kDebug)) {
    logTopology(
        LogRecord("Server heartbeat succeeded")
            .text("serverHost", host->host)
            .number("serverPort", host->port)
            .real("durationMS",
                  static_cast<double>(mongoc_apm_server_heartbeat_succeeded_get_duration(event)) /
                      1000.0)
            .document("reply",
                      documentJson(mongoc_apm_server_heartbeat_succeeded_get_reply(event))));
  }
}

// The error is copied into a local struct, which lives just for this call; onHeartbeatFailed keeps
// the message as a string of its own.
void heartbeatFailed(const mongoc_apm_server_heartbeat_failed_t* event) {
  const mongoc_host_list_t* host = mongoc_apm_server_heartbeat_failed_get_host(event);
  bson_error_t error;
  mongoc_apm_server_heartbeat_failed_get_error(event, &error);
  monitorOf(mongoc_apm_server_heartbeat_failed_get_context(event)).onHeartbeatFailed(host, error);
  logTopology(LogRecord("Server heartbeat failed")
                  .text("serverHost", host->host)
                  .number("serverPort", host->port)
                  .real("durationMS", static_cast<double>(
                                          mongoc_apm_server_heartbeat_failed_get_duration(event)) /
                                          1000.0)
                  .text("failure", error.message));
}

}  // namespace

// The separator follows the last server too: one stand-alone server at db:27017 with a 12 ms round
// trip gives "[{ Addr: db:27017, Type: Standalone, Average RTT: 12000000 }, ]", and no servers
// give "[]". Optional parts are left out when unset.
std::string formatTopology(const TopologySnapshot& topology) {
  std::string out = "Type: " + topology.kind + ", Servers: [";
  for (const ServerView& server : topology.servers) {
    out += "{ Addr: " + server.address + ", Type: " + server.kind;
    if (!server.tags.empty()) out += ", Tag sets: " + server.tags;
    if (server.averageRttNs) out += ", Average RTT: " + std::to_string(*server.averageRttNs);
    if (server.lastError) out += ", Last error: " + *server.lastError;
    out += " }, ";
  }
  out += "]";
  return out;
}

std::string selectionErrorText(std::string_view cause, const TopologySnapshot& topology) {
  std::string out = "server selection error: ";
  out += cause;
  out += ", current topology: { " + formatTopology(topology) + " }";
  return out;
}

// A null or unlisted kind becomes "Unknown", which takesPrimaryWork rejects. A kind added to that
// rule must be listed here as well, or the monitor would never see it as usable while
// ServerLookup, which passes the driver's name directly, would.
std::string serverKindName(const char* driverKind) {
  static constexpr const char* kKnown[] = {"Standalone", "RSPrimary",   "RSSecondary",
                                           "RSArbiter",  "RSOther",     "RSGhost",
                                           "Mongos",     "LoadBalancer"};
  for (const char* known : kKnown) {
    if (driverKind && std::strcmp(driverKind, known) == 0) return known;
  }
  return "Unknown";
}

bool takesPrimaryWork(std::string_view kind) {
  return kind == "Standalone" || kind == "RSPrimary" || kind == "Mongos" || kind == "LoadBalancer";
}

// An empty server list gives false, so a monitor that has had no events yet reports no usable
// server.
bool hasUsableServer(const TopologySnapshot& topology) {
  return std::any_of(topology.servers.begin(), topology.servers.end(),
                     [](const ServerView& s) { return takesPrimaryWork(s.kind); });
}

void TopologyMonitor::addCallbacks(mongoc_apm_callbacks_t* callbacks) {
  mongoc_apm_set_topology_changed_cb(callbacks, topologyChanged);
  mongoc_apm_set_topology_opening_cb(callbacks, topologyOpening);
  mongoc_apm_set_server_opening_cb(callbacks, serverOpening);
  mongoc_apm_set_server_closed_cb(callbacks, serverClosed);
  mongoc_apm_set_server_changed_cb(callbacks, serverChanged);
  mongoc_apm_set_server_heartbeat_started_cb(callbacks, heartbeatStarted);
  mongoc_apm_set_server_heartbeat_succeeded_cb(callbacks, heartbeatSucceeded);
  mongoc_apm_set_server_heartbeat_failed_cb(callbacks, heartbeatFailed);
}

// Returns a copy, so the caller can format or inspect it without holding the mutex while events go
// on changing the original.
TopologySnapshot TopologyMonitor::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool TopologyMonitor::hasUsableServerNow() const {
  std::lock_guard lock(mutex_);
  return hasUsableServer(state_);
}

// A server already known returns at once, without counting as a waiter or waking the prodder.
// Otherwise the count is raised under the mutex before waiting, so waitForWaiters cannot miss it.
// Closing does not cut this wait short: it ends with a usable server or at the deadline.
bool TopologyMonitor::waitForUsableServer(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (hasUsableServer(state_)) return true;
  ++waiters_;
  waitersArrived_.notify_all();
  const bool found =
      changed_.wait_until(lock, deadline, [this] { return hasUsableServer(state_); });
  --waiters_;
  assert(waiters_ >= 0);
  return found;
}

// Returns immediately for as long as someone is waiting, so a caller that loops on it must pace
// itself. Closing wins: with waiters present and closing_ set, the result is false.
bool TopologyMonitor::waitForWaiters() {
  std::unique_lock lock(mutex_);
  waitersArrived_.wait(lock, [this] { return waiters_ > 0 || closing_; });
  return !closing_;
}

// closing_ is never cleared again, so a call made before the prodder begins to wait is not lost.
void TopologyMonitor::stopWaitingForWaiters() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  waitersArrived_.notify_all();
}

bool TopologyMonitor::hasWaiters() const {
  std::lock_guard lock(mutex_);
  return waiters_ > 0;
}

// Call with mutex_ held. The pointer leads into the vector, so it is valid just until the lock is
// released or a server is added or removed.
ServerView* TopologyMonitor::findLocked(const std::string& address) {
  for (ServerView& server : state_.servers) {
    if (server.address == address) return &server;
  }
  return nullptr;
}

// Adds a missing server with kind Unknown. Adding may move the vector's elements, so references
// obtained earlier must not be used afterwards.
ServerView& TopologyMonitor::serverLocked(const std::string& address) {
  if (ServerView* server = findLocked(address)) return *server;
  ServerView server;
  server.address = address;
  state_.servers.push_back(std::move(server));
  return state_.servers.back();
}

// Call with mutex_ held. Kind, round-trip time and tags are replaced, while lastError stays, since
// the heartbeat events alone set and clear it.
void TopologyMonitor::updateFromDescriptionLocked(const mongoc_server_description_t* description) {
  const mongoc_host_list_t* host =
      mongoc_server_description_host(const_cast<mongoc_server_description_t*>(description));
  ServerView& server = serverLocked(hostPort(host));
  server.kind = serverKindName(mongoc_server_description_type(description));
  const std::int64_t rttMs = mongoc_server_description_round_trip_time(description);
  // A negative time means none was measured, so the old average is dropped instead of being kept
  // as current. Otherwise milliseconds become nanoseconds: 12 is stored as 12000000.
  if (rttMs >= 0) {
    server.averageRttNs = rttMs * 1000000;
  } else {
    server.averageRttNs.reset();
  }
  // Cleared first, so a server whose latest hello has no tags, or an empty tag document, does not
  // keep its earlier ones.
  server.tags.clear();
  const bson_t* hello = mongoc_server_description_hello_response(description);
  bson_iter_t iter;
  if (hello && bson_iter_init_find(&iter, hello, "tags") && BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&iter, &length, &data);
    bson_t tags;
    // This bson_t is a view of the hello response's bytes, not a copy, so the JSON is made while
    // the description is still alive.
    if (bson_init_static(&tags, data, length) && !bson_empty(&tags))
      server.tags = documentJson(&tags);
  }
}

void TopologyMonitor::onTopologyChanged(const mongoc_topology_description_t* description) {
  std::lock_guard lock(mutex_);
  // Raised while the mutex is held, so a reader that sees the new number and then takes the mutex
  // finds the finished update. The new number also makes each ServerLookup drop its kept choice.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  state_.kind = mongoc_topology_description_type(description);
  size_t count = 0;
  mongoc_server_description_t** servers =
      mongoc_topology_description_get_servers(description, &count);
  // Servers absent from the description keep their entries; onServerClosed is what removes them.
  // Each update copies what it needs, so the descriptions can be destroyed right after the loop.
  for (size_t i = 0; i < count; ++i) updateFromDescriptionLocked(servers[i]);
  mongoc_server_descriptions_destroy_all(servers, count);
  changed_.notify_all();
}

// Waiters are not woken: a new entry starts as Unknown and cannot satisfy them.
void TopologyMonitor::onServerOpening(const mongoc_host_list_t* host) {
  std::lock_guard lock(mutex_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  serverLocked(hostPort(host));
}

void TopologyMonitor::onServerClosed(const mongoc_host_list_t* host) {
  std::lock_guard lock(mutex_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  const std::string address = hostPort(host);
  std::erase_if(state_.servers, [&](const ServerView& s) { return s.address == address; });
  changed_.notify_all();
}

void TopologyMonitor::onServerChanged(const mongoc_server_description_t* description) {
  std::lock_guard lock(mutex_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  updateFromDescriptionLocked(description);
  changed_.notify_all();
}

// Uses findLocked, so a late failure does not bring back a closed server. The generation stays as
// it is, since an error text alone does not alter a server's kind, and kept lookups remain in use.
void TopologyMonitor::onHeartbeatFailed(const mongoc_host_list_t* host, const bson_error_t& error) {
  std::lock_guard lock(mutex_);
  if (ServerView* server = findLocked(hostPort(host))) server->lastError = error.message;
}

// The answer is reported to readiness before the mutex is taken, so the two never nest, and it
// counts even if the address has no entry here. Clearing lastError keeps a past failure out of
// later selection errors.
void TopologyMonitor::onHeartbeatSucceeded(const mongoc_host_list_t* host) {
  noteServerAnswered();
  std::lock_guard lock(mutex_);
  if (ServerView* server = findLocked(hostPort(host))) server->lastError.reset();
}

TopologyMonitor& topologyMonitor() {
  static TopologyMonitor* monitor = new TopologyMonitor();  // monitor threads call it to the end
  return *monitor;
}

}  // namespace database
