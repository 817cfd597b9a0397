// What the client knows of the deployment, kept from the driver's monitoring events: the
// topology's kind and, for every known server (those of kind Unknown included, which the
// driver's own description leaves out), its kind, tags, round-trip time and last error. It
// answers two questions: is a server fit for primary reads and writes known (and, if not,
// waits for one until a deadline), and what the server-selection error text says.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace database {

struct ServerView {
  std::string address;  // host:port
  std::string kind = "Unknown";
  std::string tags;  // JSON of the tag document; empty when the server has none
  std::optional<std::int64_t> averageRttNs;
  std::optional<std::string> lastError;
};

struct TopologySnapshot {
  std::string kind = "Unknown";
  std::vector<ServerView> servers;
};

// "Type: %s, Servers: [%s]" with one "{ Addr: ..., Type: ...[, Tag sets: ...][, Average RTT:
// ...][, Last error: ...] }, " per server.
std::string formatTopology(const TopologySnapshot& topology);

// "server selection error: <cause>, current topology: { <topology> }"
std::string selectionErrorText(std::string_view cause, const TopologySnapshot& topology);

// The driver's server kinds mapped to the names of the error text (PossiblePrimary reads as
// Unknown: it is not yet known).
std::string serverKindName(const char* driverKind);

// The one rule for a server fit for primary reads and writes, by its kind (the driver's name
// or ours, which agree): a stand-alone server, a replica set's primary, a router of a sharded
// cluster, or a load balancer (which the driver selects for every operation, whatever is
// behind it).
bool takesPrimaryWork(std::string_view kind);

// True when one of the servers can take primary reads and writes.
bool hasUsableServer(const TopologySnapshot& topology);

class TopologyMonitor {
 public:
  // Registers the monitoring callbacks (the event context must be this object).
  void addCallbacks(mongoc_apm_callbacks_t* callbacks);

  TopologySnapshot snapshot() const;

  // True when a usable server is known now (no copy of the snapshot).
  bool hasUsableServerNow() const;

  // Changes whenever what is known of the servers changes; equal values mean nothing did.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Waits until a usable server is known or the deadline passes. While anyone waits, the
  // prodder (set by the pool) keeps the driver's monitors checking early.
  bool waitForUsableServer(std::chrono::steady_clock::time_point deadline);

  // For the prodder: blocks until someone waits for a server (true) or the pool closes (false).
  bool waitForWaiters();
  // The pool closes: waitForWaiters returns false from now on.
  void stopWaitingForWaiters();
  bool hasWaiters() const;

  // The monitoring events; public for the C callbacks.
  void onTopologyChanged(const mongoc_topology_description_t* description);
  void onServerOpening(const mongoc_host_list_t* host);
  void onServerClosed(const mongoc_host_list_t* host);
  void onServerChanged(const mongoc_server_description_t* description);
  void onHeartbeatFailed(const mongoc_host_list_t* host, const bson_error_t& error);
  void onHeartbeatSucceeded(const mongoc_host_list_t* host);

 private:
  ServerView* findLocked(const std::string& address);
  ServerView& serverLocked(const std::string& address);
  void updateFromDescriptionLocked(const mongoc_server_description_t* description);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable waitersArrived_;
  TopologySnapshot state_;
  int waiters_ = 0;
  bool closing_ = false;
  std::atomic<std::uint64_t> generation_{0};
};

TopologyMonitor& topologyMonitor();

}  // namespace database
