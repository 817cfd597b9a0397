// The stop of one loop. The server has drained the kernel's queue of completed connections and
// shut the listener, so that new clients are refused; each loop takes the connections drained
// for it, then closes its connections that wait between requests, leaves a second's grace to those
// that may still bring a request, and a drain period to requests in progress. When the drain ends,
// connections still waiting on their clients are closed; a request waiting for its body learns
// that it will not come. The loop ends once it holds no connection.
#include "service/connection_loop.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include <vector>

namespace service {

void ConnectionLoop::stop(std::vector<AcceptedConnection> taken) {
  dealt_.fetch_add(static_cast<int>(taken.size()), std::memory_order_relaxed);
  arriving_.fetch_add(1);
  asio::post(context_, [this, taken = std::move(taken)]() mutable {
    arriving_.fetch_sub(1);
    for (AcceptedConnection& connection : taken)
      admit(connection.fd, std::move(connection.remoteAddress));
    beginStop();
  });
}

void ConnectionLoop::listenerFailed() {
  asio::post(context_, [this] { endOnFailure(); });
}

void ConnectionLoop::beginStop() {
  if (stopTaken_) return;
  stopTaken_ = true;
  closeListenerHandle();
  // Set before any connection closes: the last one to close cancels it.
  drain_.expires_after(kDrainPeriod);
  drain_.async_wait([this](const asio::error_code& error) {
    if (!error) endDrain();
  });
  bool graced = false;
  std::vector<Held> closing;
  for (const auto& [connection, held] : connections_) {
    if (held->phase != LoopPhase::AwaitingHead) continue;
    if (mayStillBringARequest(*held)) {
      graced = true;
    } else {
      closing.push_back(held);
    }
  }
  if (graced) startStopGrace();
  for (const Held& held : closing) release(held);
  finishIfDrained();
}

// The listener is gone for good: nothing waits for clients any more.
void ConnectionLoop::endOnFailure() {
  listenerFailed_ = true;
  stopTaken_ = true;
  group_.stopping.store(true);
  closeListenerHandle();
  endDrain();
  finishIfDrained();
}

// A connection that never sent a request, or whose next one has arrived unread, may still
// bring one that its client expects answered.
bool ConnectionLoop::mayStillBringARequest(const LoopConnection& connection) {
  int unread = 0;
  ::ioctl(connection.connection.fd(), FIONREAD, &unread);
  return !connection.begun || unread > 0;
}

void ConnectionLoop::startStopGrace() {
  if (graceRunning_ || finished_) return;
  graceRunning_ = true;
  stopGrace_.expires_after(kStopGrace);
  stopGrace_.async_wait([this](const asio::error_code& error) {
    if (error) return;
    graceRunning_ = false;
    closeWaitingConnections();
  });
}

void ConnectionLoop::closeWaitingConnections() {
  std::vector<Held> closing;
  for (const auto& [connection, held] : connections_) {
    if (held->phase == LoopPhase::AwaitingHead) closing.push_back(held);
  }
  for (const Held& held : closing) release(held);
}

void ConnectionLoop::endDrain() {
  drainOver_ = true;
  std::vector<Held> waiting;
  for (const auto& [connection, held] : connections_) waiting.push_back(held);
  for (const Held& held : waiting) claimAfterDrain(held);
}

// Closes a connection that waits on its client after the drain; leaves busy ones alone.
void ConnectionLoop::claimAfterDrain(const Held& held) {
  switch (held->phase) {
    case LoopPhase::AwaitingBody:
      ::shutdown(held->connection.fd(), SHUT_RDWR);  // its read wait resumes the request
      return;
    case LoopPhase::AwaitingHead:
    case LoopPhase::Flushing:
      return release(held);
    default:
      return;  // lingering closes end on their own within half a second
  }
}

void ConnectionLoop::finishIfDrained() {
  if (finished_ || !connections_.empty() || !stopTaken_ || arriving_.load() > 0) return;
  finished_ = true;
  closeListenerHandle();
  stopGrace_.cancel();
  drain_.cancel();
  keepRunning_.reset();
}

}  // namespace service
