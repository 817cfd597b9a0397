// Which connection loop a new connection goes to. A loop is given new connections up to a
// first share before the next loop is: loops that each serve several kept-alive clients find
// several requests ready when they wake, where loops of one client each wake, and switch, for
// every request. The share is small because a request that reaches the database costs its loop
// far more than a fixed answer does (its hand-off and its answer's JSON): six clients busy with
// the database keep a loop near full. Beyond that share, connections spread evenly, each to
// the first loop holding fewer than its even part.
#pragma once

#include <algorithm>
#include <cstddef>

namespace service {

inline constexpr int kLoopFirstShare = 6;

// `heldAt(i)`: the connections loop i holds, those dealt to it and not yet taken included.
template <typename HeldAt>
std::size_t loopForNewConnection(std::size_t loops, HeldAt heldAt) {
  if (loops <= 1) return 0;
  long total = 1;  // the new one
  for (std::size_t i = 0; i < loops; ++i) total += heldAt(i);
  const long evenPart = (total + static_cast<long>(loops) - 1) / static_cast<long>(loops);
  const long share = std::max<long>(kLoopFirstShare, evenPart);
  // The first loop, which accepts, comes last: a client keeping it busy would hold up the
  // arrival of every other.
  std::size_t fewest = 1;
  for (std::size_t n = 1; n <= loops; ++n) {
    const std::size_t i = n % loops;
    if (heldAt(i) < share) return i;
    if (heldAt(i) < heldAt(fewest)) fewest = i;
  }
  return fewest;  // counts that moved while they were read
}

}  // namespace service
