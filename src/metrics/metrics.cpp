// The metrics' cells and the calls that count into them. Each thread counts in a block of its
// own; the registry (under its lock) only sees a thread arrive, leave, or a scrape.
#include "metrics/metrics.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <vector>

#include "metrics/metric_cells.h"

namespace metrics {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ThreadCells*> live;
  ThreadCells retired;  // what ended threads counted
};

// Never destroyed: threads may still count while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

void addInto(Histogram& into, const Histogram& from) {
  for (std::size_t i = 0; i < into.buckets.size(); ++i)
    bump(into.buckets[i], read(from.buckets[i]));
  bump(into.sumNanoseconds, read(from.sumNanoseconds));
}

// `into` belongs to the caller, who holds the registry's lock.
void addInto(ThreadCells& into, const ThreadCells& from) {
  for (int e = 0; e < kEndpoints; ++e) {
    for (const StatusCount& slot : from.requests[e]) {
      const int status = slot.status.load(std::memory_order_acquire);
      if (status != 0) addStatus(into.requests[e], status, read(slot.count));
    }
    addInto(into.requestDuration[e], from.requestDuration[e]);
  }
  bump(into.requestsInProgress, read(from.requestsInProgress));
  for (int s = 0; s < kConnectionStates; ++s) bump(into.connections[s], read(from.connections[s]));
  bump(into.idleClosedForShare, read(from.idleClosedForShare));
  for (int c = 0; c < kCommandNames; ++c) {
    for (int o = 0; o < kCommandOutcomes; ++o) bump(into.commands[c][o], read(from.commands[c][o]));
  }
  bump(into.deadlineExpiries, read(from.deadlineExpiries));
  bump(into.retries, read(from.retries));
  bump(into.slotsInUse, read(from.slotsInUse));
  bump(into.slotWaiters, read(from.slotWaiters));
  addInto(into.slotWait, from.slotWait);
  bump(into.databaseConnections, read(from.databaseConnections));
}

// A thread's block: registered on the thread's first count, folded into the registry's
// leftovers when the thread ends.
struct ThreadBlock {
  ThreadCells* cells = new ThreadCells();
  ThreadBlock() {
    std::lock_guard lock(registry().mutex);
    registry().live.push_back(cells);
  }
  ~ThreadBlock() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    addInto(r.retired, *cells);
    r.live.erase(std::find(r.live.begin(), r.live.end(), cells));
    delete cells;
  }
};

// Interned command names: written once under the lock, read without it.
std::mutex commandNamesMutex;
std::array<std::atomic<const char*>, kCommandNames> commandNames{};
std::atomic<int> commandNamesUsed{0};

Cell maxConnectionsCell{0};

std::int64_t toNanoseconds(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

}  // namespace

void Histogram::observe(double seconds) {
  const auto bound = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds);
  bump(buckets[static_cast<std::size_t>(bound - kDurationBuckets.begin())]);
  bump(sumNanoseconds, toNanoseconds(seconds));
}

void addStatus(std::array<StatusCount, kStatusSlots>& slots, int status, std::int64_t count) {
  assert(status != 0);  // 0 marks a free slot
  for (StatusCount& slot : slots) {
    const int seen = slot.status.load(std::memory_order_relaxed);
    if (seen == status) return bump(slot.count, count);
    if (seen == 0) {
      // The count is set before the status is published, so a scrape never adds a count
      // to the wrong status.
      bump(slot.count, count);
      slot.status.store(status, std::memory_order_release);
      return;
    }
  }
  // More statuses than slots: counted under the last one seen, never lost from the total.
  bump(slots.back().count, count);
}

int commandIndex(std::string_view name) {
  const int used = commandNamesUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    if (name == commandNames[i].load(std::memory_order_relaxed)) return i;
  }
  std::lock_guard lock(commandNamesMutex);
  const int now = commandNamesUsed.load(std::memory_order_relaxed);
  for (int i = used; i < now; ++i) {
    if (name == commandNames[i].load(std::memory_order_relaxed)) return i;
  }
  if (now == kCommandNames - 1) {
    if (!commandNames[now].load(std::memory_order_relaxed)) commandNames[now].store("other");
    return now;
  }
  char* copy = new char[name.size() + 1];  // kept for good, like the table
  std::memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  commandNames[now].store(copy, std::memory_order_release);  // a scrape may read it at once
  commandNamesUsed.store(now + 1, std::memory_order_release);
  return now;
}

const char* commandName(int index) { return commandNames[index].load(std::memory_order_acquire); }

ThreadCells& threadCells() {
  thread_local ThreadBlock block;
  return *block.cells;
}

void addUpAll(ThreadCells& into) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  addInto(into, r.retired);
  for (const ThreadCells* cells : r.live) addInto(into, *cells);
}

void enable() { enabledFlag = true; }

namespace {
std::vector<std::string>& routeLabels() {
  static std::vector<std::string> labels;
  return labels;
}
}  // namespace

void setRouteLabels(std::vector<std::string> paths) {
  assert(paths.size() <= static_cast<std::size_t>(kMaxRoutes));
  if (paths.size() > static_cast<std::size_t>(kMaxRoutes)) paths.resize(kMaxRoutes);
  routeLabels() = std::move(paths);
}

int endpointCount() { return static_cast<int>(routeLabels().size()) + 1; }

Endpoint otherEndpoint() { return static_cast<Endpoint>(routeLabels().size()); }

Endpoint endpointOf(std::string_view path) {
  const std::vector<std::string>& labels = routeLabels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == path) return static_cast<Endpoint>(i);
  }
  return otherEndpoint();
}

const char* endpointName(Endpoint endpoint) {
  const std::vector<std::string>& labels = routeLabels();
  return endpoint >= 0 && static_cast<std::size_t>(endpoint) < labels.size()
             ? labels[endpoint].c_str()
             : "other";
}

const char* connectionStateName(ConnectionState state) {
  static constexpr const char* kNames[kConnectionStates] = {"working", "waiting_head",
                                                            "reading_body", "writing", "closing"};
  return kNames[static_cast<int>(state)];
}

const char* commandOutcomeName(CommandOutcome outcome) {
  static constexpr const char* kNames[kCommandOutcomes] = {"ok", "server_error", "network_error",
                                                           "deadline"};
  return kNames[static_cast<int>(outcome)];
}

void requestStarted() {
  if (enabled()) bump(threadCells().requestsInProgress);
}

void requestFinished(Endpoint endpoint, int status, double seconds) {
  if (!enabled()) return;
  ThreadCells& cells = threadCells();
  const int e = endpoint >= 0 && endpoint < endpointCount() ? endpoint : otherEndpoint();
  addStatus(cells.requests[e], status, 1);
  cells.requestDuration[e].observe(seconds);
  bump(cells.requestsInProgress, -1);
}

void connectionStateChanged(ConnectionState from, ConnectionState to) {
  if (!enabled()) return;
  ThreadCells& cells = threadCells();
  bump(cells.connections[static_cast<int>(from)], -1);
  bump(cells.connections[static_cast<int>(to)]);
}

void connectionOpened(ConnectionState state) {
  if (enabled()) bump(threadCells().connections[static_cast<int>(state)]);
}

void connectionClosed(ConnectionState state) {
  if (enabled()) bump(threadCells().connections[static_cast<int>(state)], -1);
}

void setMaxConnections(std::int64_t connections) {
  maxConnectionsCell.store(connections, std::memory_order_relaxed);
}

std::int64_t maxConnections() { return read(maxConnectionsCell); }

void idleConnectionClosedForShare() {
  if (enabled()) bump(threadCells().idleClosedForShare);
}

SlotWait::SlotWait() : waiting_(enabled()) {
  if (!waiting_) return;
  start_ = std::chrono::steady_clock::now();
  bump(threadCells().slotWaiters);
}

void SlotWait::granted() {
  if (!waiting_) return;
  waiting_ = false;
  ThreadCells& cells = threadCells();
  bump(cells.slotWaiters, -1);
  bump(cells.slotsInUse);
  cells.slotWait.observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

SlotWait::~SlotWait() {
  if (!waiting_) return;
  ThreadCells& cells = threadCells();
  bump(cells.slotWaiters, -1);
  cells.slotWait.observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void slotReleased() {
  if (enabled()) bump(threadCells().slotsInUse, -1);
}

void databaseCommand(std::string_view name, CommandOutcome outcome) {
  if (enabled()) bump(threadCells().commands[commandIndex(name)][static_cast<int>(outcome)]);
}

void deadlineExpired() {
  if (enabled()) bump(threadCells().deadlineExpiries);
}

void databaseRetry() {
  if (enabled()) bump(threadCells().retries);
}

void databaseConnectionOpened() {
  if (enabled()) bump(threadCells().databaseConnections);
}

void databaseConnectionClosed() {
  if (enabled()) bump(threadCells().databaseConnections, -1);
}

}  // namespace metrics
