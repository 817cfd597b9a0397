// The cells behind the metrics: one block per thread that counts, written only by its thread
// (a relaxed load and store, no locked instruction), and read by a scrape, which adds the
// blocks of the live threads to those that threads left behind when they ended. A gauge is a
// pair of such counts: a connection opened on one thread and closed on another adds one here
// and takes one away there, and the sum is right.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "metrics/metrics.h"

namespace metrics {

using Cell = std::atomic<std::int64_t>;

// Only the owning thread writes a cell.
inline void bump(Cell& cell, std::int64_t by = 1) {
  cell.store(cell.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
inline std::int64_t read(const Cell& cell) { return cell.load(std::memory_order_relaxed); }

// Upper bounds, in seconds, of the buckets of both duration histograms: 100 µs to 10 s.
inline constexpr std::array<double, 16> kDurationBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0,  10.0};

struct Histogram {
  // Observations per bucket, not cumulative; the last one is above every bound.
  std::array<Cell, kDurationBuckets.size() + 1> buckets{};
  Cell sumNanoseconds{0};

  void observe(double seconds);
};

// Statuses are few per endpoint: each block keeps the ones it has seen.
inline constexpr int kStatusSlots = 24;
struct StatusCount {
  std::atomic<int> status{0};  // 0: free; set once by the owner before it counts
  Cell count{0};
};

// Command names are interned process-wide; the last index collects names past the table.
inline constexpr int kCommandNames = 32;
int commandIndex(std::string_view name);
// The interned name of `index`, or nullptr while the index is unused.
const char* commandName(int index);

struct ThreadCells {
  std::array<std::array<StatusCount, kStatusSlots>, kEndpoints> requests{};
  std::array<Histogram, kEndpoints> requestDuration{};
  Cell requestsInProgress{0};
  std::array<Cell, kConnectionStates> connections{};
  Cell idleClosedForShare{0};
  std::array<std::array<Cell, kCommandOutcomes>, kCommandNames> commands{};
  Cell deadlineExpiries{0};
  Cell retries{0};
  Cell slotsInUse{0};
  Cell slotWaiters{0};
  Histogram slotWait;
  Cell databaseConnections{0};
};

// The service's share of client connections (set by start-up, not counted per thread).
std::int64_t maxConnections();

// The calling thread's block, made and registered on its first use.
ThreadCells& threadCells();

// Adds every block, live and left behind, into `into` (which must be fresh).
void addUpAll(ThreadCells& into);

// Counts `count` observations of `status` in `slots` (the owner's, or a scrape's own sum).
void addStatus(std::array<StatusCount, kStatusSlots>& slots, int status, std::int64_t count);

}  // namespace metrics
