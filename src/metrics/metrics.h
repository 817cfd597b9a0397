// The service's metrics: what the operator scrapes from the metrics listener. Every figure is
// counted by the thread that sees the event, in cells of its own (no lock and no shared write
// on the request path); a scrape adds the threads' cells up. Metrics are off unless start-up
// turns them on, and then every call below returns at once, so the service without the
// metrics listener does exactly what it did before.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Turned on once by start-up, before any thread but the main one exists.
void enable();
inline bool enabledFlag = false;
inline bool enabled() { return enabledFlag; }

// The endpoints that requests are counted by: one per route of the route table, labelled with
// its path and numbered in the order of registration, then "other" for every request that no
// route serves.
using Endpoint = int;
inline constexpr int kMaxRoutes = 15;
inline constexpr int kEndpoints = kMaxRoutes + 1;
// Set once by start-up, from the route table, before the metrics listener starts and any request
// is counted; at most kMaxRoutes.
void setRouteLabels(std::vector<std::string> paths);
int endpointCount();  // the routes and "other"
Endpoint otherEndpoint();
// The route whose path is `path` exactly (so "/create/" is "other"), or otherEndpoint().
Endpoint endpointOf(std::string_view path);
const char* endpointName(Endpoint endpoint);

// A request has reached the handler; it is in progress until requestFinished.
void requestStarted();
void requestFinished(Endpoint endpoint, int status, double seconds);

// What an open connection is doing.
enum class ConnectionState { Working, WaitingHead, ReadingBody, Writing, Closing };
inline constexpr int kConnectionStates = 5;
const char* connectionStateName(ConnectionState state);
void connectionStateChanged(ConnectionState from, ConnectionState to);
void connectionOpened(ConnectionState state);
void connectionClosed(ConnectionState state);
// The most client connections the service keeps open at once (its share of the descriptors),
// set once by start-up.
void setMaxConnections(std::int64_t connections);
// An idle connection (between requests, or before its first) was closed to make room under its
// listener's share.
void idleConnectionClosedForShare();

// The state of one connection, counted while the connection lives. Only the thread that holds
// the connection changes it (the holder's hand-over orders the changes).
class ConnectionGauge {
 public:
  ConnectionGauge() : counted_(enabled()) {
    if (counted_) connectionOpened(state_);
  }
  ~ConnectionGauge() {
    if (counted_) connectionClosed(state_);
  }
  ConnectionGauge(const ConnectionGauge&) = delete;
  ConnectionGauge& operator=(const ConnectionGauge&) = delete;

  void set(ConnectionState state) {
    if (!counted_ || state == state_) return;
    connectionStateChanged(state_, state);
    state_ = state;
  }
  ConnectionState state() const { return state_; }

  // Sets a state for the scope and puts the previous one back at its end.
  class Scope {
   public:
    Scope(ConnectionGauge& gauge, ConnectionState state) : gauge_(gauge), previous_(gauge.state()) {
      gauge_.set(state);
    }
    ~Scope() { gauge_.set(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ConnectionGauge& gauge_;
    ConnectionState previous_;
  };

 private:
  bool counted_;
  ConnectionState state_ = ConnectionState::Working;
};

// One wait for a database slot: waiting from construction, until granted() or the end of the
// scope (a wait that ended at its deadline).
class SlotWait {
 public:
  SlotWait();
  ~SlotWait();
  SlotWait(const SlotWait&) = delete;
  SlotWait& operator=(const SlotWait&) = delete;
  void granted();

 private:
  bool waiting_;
  std::chrono::steady_clock::time_point start_;
};
// A slot granted to a SlotWait went back.
void slotReleased();

// How one database command ended.
enum class CommandOutcome { Ok, ServerError, NetworkError, Deadline };
inline constexpr int kCommandOutcomes = 4;
const char* commandOutcomeName(CommandOutcome outcome);
void databaseCommand(std::string_view name, CommandOutcome outcome);
// A request's database work was ended by its deadline.
void deadlineExpired();
// A failed read was tried once more.
void databaseRetry();
// A connection of the pooled clients to a database server was opened or closed.
void databaseConnectionOpened();
void databaseConnectionClosed();

// The metrics in Prometheus' text exposition format (0.0.4), the process's own included.
std::string exposition();

}  // namespace metrics
