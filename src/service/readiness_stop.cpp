// The stop and the lingering close. A stop takes the connections the kernel has completed,
// closes the listener and the connections between requests, leaves a second's grace to those
// that may still bring a request, and a drain period to requests in progress; when the drain
// ends, connections still waiting on their clients are closed. A lingering close drains input
// for a while so that the client reads the last answer before the connection is reset. One
// timer serves the grace, the drain and the lingering closes.
#include "service/readiness_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/accept_backoff.h"
#include "core/console.h"
#include "service/readiness_loop.h"
#include "service/readiness_slot.h"
#include "core/socket_io.h"

namespace service {

using namespace readiness_detail;

void ReadinessLoop::stopServing() {
  readCounter(stopFd_);
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard acceptLock(acceptMutex_);
    if (listenFd_ >= 0) {
      // Connections the kernel has completed would be reset with the listener: take them.
      acceptPending(std::numeric_limits<int>::max());
      ::close(listenFd_);  // new clients are refused from here on
      listenFd_ = -1;
    }
  }
  bool graced = false;
  {
    // Connections between requests close now; the others once their answer is out.
    std::lock_guard lock(registryMutex_);
    for (Slot* slot : connections_) {
      Phase expected = Phase::AwaitingHead;
      if (!slot->phase.compare_exchange_strong(expected, Phase::Busy)) continue;
      if (mayStillBringARequest(*slot)) {
        graced = true;
        slot->phase.store(Phase::AwaitingHead, std::memory_order_release);
      } else {
        slot->phase.store(Phase::Closing, std::memory_order_release);
        ::shutdown(slot->connection.fd(), SHUT_RDWR);
      }
    }
  }
  if (graced) startStopGrace();
  {
    std::lock_guard lock(lingerMutex_);
    drainUntil_ = Clock::now() + kDrainPeriod;
    setNextTimer();
  }
  finishIfDrained();
}

// A connection that never sent a request, or whose next one has arrived unread, may still
// bring one that its client expects answered.
bool ReadinessLoop::mayStillBringARequest(const Slot& slot) {
  int unread = 0;
  ::ioctl(slot.connection.fd(), FIONREAD, &unread);
  return !slot.begun || unread > 0;
}

void ReadinessLoop::startStopGrace() {
  std::lock_guard lock(lingerMutex_);
  if (stopGraceUntil_) return;
  stopGraceUntil_ = Clock::now() + kStopGrace;
  setNextTimer();
}

void ReadinessLoop::closeWaitingConnections() {
  std::lock_guard lock(registryMutex_);
  for (Slot* slot : connections_) {
    Phase expected = Phase::AwaitingHead;
    if (slot->phase.compare_exchange_strong(expected, Phase::Closing)) {
      ::shutdown(slot->connection.fd(), SHUT_RDWR);
    }
  }
}

// The drain is over: what still waits on a client is closed. A request waiting for its body
// learns that it will not come, and answers into the closed connection.
void ReadinessLoop::endDrain() {
  drainOver_.store(true);
  std::lock_guard lock(registryMutex_);
  for (Slot* slot : connections_) claimAfterDrain(slot);
}

// Closes a connection that waits on its client after the drain; leaves busy ones alone.
void ReadinessLoop::claimAfterDrain(Slot* slot) {
  Phase phase = slot->phase.load();
  if (phase == Phase::AwaitingBody) {
    ::shutdown(slot->connection.fd(), SHUT_RDWR);  // its event resumes the request
    return;
  }
  // Lingering closes end on their own within half a second.
  if (phase != Phase::AwaitingHead && phase != Phase::Flushing) return;
  if (slot->phase.compare_exchange_strong(phase, Phase::Closing)) ::shutdown(slot->connection.fd(), SHUT_RDWR);
}

void ReadinessLoop::expireLingering() {
  readCounter(timerFd_);
  std::vector<LingerEntry> expired;
  bool graceOver = false;
  bool drainOver = false;
  {
    std::lock_guard lock(lingerMutex_);
    const auto now = Clock::now();
    while (!lingering_.empty() && lingering_.front().until <= now) {
      expired.push_back(lingering_.front());
      lingering_.pop_front();
    }
    if (stopGraceUntil_ && *stopGraceUntil_ <= now) {
      stopGraceUntil_.reset();
      graceOver = true;
    }
    if (drainUntil_ && *drainUntil_ <= now) {
      drainUntil_.reset();
      drainOver = true;
    }
    setNextTimer();
  }
  if (graceOver) closeWaitingConnections();
  if (drainOver) endDrain();
  {
    std::lock_guard lock(registryMutex_);
    for (const LingerEntry& entry : expired) {
      // The entry outlives a connection that closed early; the serial tells a new one apart.
      if (connections_.count(entry.slot) == 0 || entry.slot->serial != entry.serial) continue;
      Phase expected = Phase::Lingering;
      if (entry.slot->phase.compare_exchange_strong(expected, Phase::Closing)) {
        ::shutdown(entry.slot->connection.fd(), SHUT_RD);
      }
    }
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &timerTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, timerFd_, &event);
}

// Sets the timer for the earliest of the lingering closes and the stop's grace; the caller holds
// lingerMutex_.
void ReadinessLoop::setNextTimer() {
  std::optional<Clock::time_point> next = stopGraceUntil_;
  if (drainUntil_ && (!next || *drainUntil_ < *next)) next = drainUntil_;
  if (!lingering_.empty() && (!next || lingering_.front().until < *next)) next = lingering_.front().until;
  if (next) setTimer(*next);
}

void ReadinessLoop::setTimer(Clock::time_point at) {
  const auto wait = std::max<Clock::duration>(at - Clock::now(), std::chrono::milliseconds(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  itimerspec expiry{};
  expiry.it_value.tv_sec = seconds.count();
  expiry.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count();
  ::timerfd_settime(timerFd_, 0, &expiry, nullptr);
}

void ReadinessLoop::onLingering(Slot* slot) {
  char scratch[8192];
  ssize_t n = -1;
  for (int reads = 0; reads < kLingerReadsPerEvent; ++reads) {
    n = ::recv(slot->connection.fd(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
  const bool drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if ((n > 0 || drained) && Clock::now() < slot->lingerUntil) return arm(slot, Phase::Lingering, EPOLLIN);
  release(slot);
}

}  // namespace service
