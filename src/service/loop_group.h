// What the connection loops of one server share: the listening socket and its address, the
// handler, the loops themselves (the first accepts and deals new connections out to them),
// the accept back-off, the share of descriptors its connections may take, and the listener's
// failure. Everything else belongs to one loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/http.h"

namespace service {

class ConnectionLoop;

// A connection accepted and not yet given to its loop.
struct AcceptedConnection {
  int fd;
  std::string remoteAddress;
};

struct LoopGroup {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<const Handler> handler;
  std::string localAddress;
  int listenFd = -1;  // the listening socket, which the first loop waits on
  std::vector<ConnectionLoop*> loops;

  // Set by the stop at once, before any loop takes it: an answer written from then on is its
  // connection's last, even on a loop that is still busy with a request.
  std::atomic<bool> stopping{false};
  // Set once by the stop before the listener is shut: loops whose accept then fails stop
  // accepting without calling it a failure.
  std::atomic<bool> listenerStopped{false};
  // The stop drains the kernel's queue of completed connections and shuts the listener once.
  std::atomic<bool> listenerTaken{false};

  // The back-off after a temporary accept failure.
  std::mutex backoffMutex;
  int acceptFailuresInARow = 0;
  Clock::time_point acceptPausedUntil{};

  // Connections open on every loop: when the last one closes, freed buffers go back to the
  // system.
  std::atomic<int> openConnections{0};

  // The most client connections open at once (0: no limit), set before serve(). At it, the
  // first loop has the connection idle longest (between requests or before its first) closed
  // before it takes another, or leaves new clients in the kernel's queue until one closes.
  int connectionShare = 0;
  // Client connections whose descriptor is open, on every loop (a LoopConnection's life).
  std::atomic<int> clientDescriptors{0};
  // Raised by the first loop while it waits for room under the share: the loop that next
  // closes a connection, or sees one fall idle, takes it down and tells the first loop.
  std::atomic<bool> roomWanted{false};

  // The listener's failure for good, given by serve(); the first one counts.
  std::mutex failureMutex;
  std::optional<std::string> failure;
  // Tells every loop that the listener failed (set by the server).
  std::function<void()> announceFailure;
};

}  // namespace service
