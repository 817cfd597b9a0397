// The readiness loop. Every connection in the epoll set is armed for one event at a time
// (EPOLLONESHOT), so exactly one thread holds a connection at any moment: the worker that took
// its event, until it arms it again. `phase` says what the connection waits for. A new
// connection's phase is published before it joins the set; later ones right after arming (so
// that the arming is ordered before whatever the next holder does, for ThreadSanitizer too),
// and the worker that takes an event in between waits for it. A stop or an expired
// lingering close claims a waiting connection by moving its phase to Closing and shutting its
// socket, which wakes it so that the thread taking the event frees it. A stop leaves a short
// grace to connections that may still bring a request: those the kernel had completed but
// nobody had taken yet, those that never sent one, and those whose next one has arrived unread.
#include "service/readiness_loop.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "service/connection.h"
#include "service/console.h"
#include "service/http_server.h"
#include "service/metrics.h"
#include "service/protocol_loop.h"
#include "service/socket_io.h"

namespace service {

namespace {

// Connections taken per readiness of the listener, so that serving goes on during a burst.
constexpr int kAcceptBatch = 64;
// Room made for one read of a head.
constexpr std::size_t kHeadReadSize = 4096;
// After a refusal or a last answer, input is drained this long so that the client reads the
// answer before the connection is reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long, after a stop, a connection that may still bring a request is waited for. A client or
// balancer that connected just before the stop is sending a request it expects answered.
constexpr auto kStopGrace = std::chrono::seconds(1);
// Reads of a lingering connection per event, so that a client that keeps sending cannot hold
// a worker.
constexpr int kLingerReadsPerEvent = 16;

// Tags of the loop's own descriptors in the epoll set; connections are tagged by their slot.
char listenerTag, stopTag, timerTag;

void addToSet(int epollFd, int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

void readCounter(int fd) {
  std::uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

using Clock = std::chrono::steady_clock;

}  // namespace

enum class ReadinessLoop::Phase : int { Busy, AwaitingHead, Flushing, Lingering, Closing };

struct ReadinessLoop::Slot {
  Slot(int fd, std::string remoteAddress, std::uint64_t serialNumber)
      : connection(fd, std::move(remoteAddress)), serial(serialNumber) {}
  Connection connection;
  std::atomic<Phase> phase{Phase::Busy};
  NextStep afterFlush = NextStep::ReadHead;
  Clock::time_point lingerUntil;
  bool begun = false;  // bytes of a request have arrived
  const std::uint64_t serial;
};

struct ReadinessLoop::LingerEntry {
  Clock::time_point until;
  Slot* slot;
  std::uint64_t serial;
};

ReadinessLoop::ReadinessLoop(int listenFd, std::string localAddress, std::shared_ptr<const Handler> handler)
    : handler_(std::move(handler)), localAddress_(std::move(localAddress)), listenFd_(listenFd) {
  // Accepting takes what is there and goes back to the set.
  ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  addToSet(epollFd_, listenFd_, EPOLLIN | EPOLLONESHOT, &listenerTag);
  // One stop is all there is: a second signal ends the process without the loop.
  addToSet(epollFd_, stopFd_, EPOLLIN | EPOLLONESHOT, &stopTag);
  addToSet(epollFd_, timerFd_, EPOLLIN | EPOLLONESHOT, &timerTag);
  workers_ = std::make_unique<ReadinessWorkers>(epollFd_, [this](void* tag) { dispatch(tag); });
}

ReadinessLoop::~ReadinessLoop() {
  workers_.reset();
  for (const int fd : {listenFd_, timerFd_, stopFd_, epollFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ReadinessLoop::run() {
  workers_->start(shared_from_this());
  {
    std::unique_lock lock(registryMutex_);
    doneChanged_.wait(lock, [this] { return done_ || listenerFailed_; });
    if (listenerFailed_) return failure_;
  }
  // Stopped: every connection is closed; the workers leave the set before the process ends.
  workers_->waitUntilGone();
  return {};
}

void ReadinessLoop::dispatch(void* tag) {
  if (tag == &listenerTag) return acceptConnections();
  if (tag == &stopTag) return stopServing();
  if (tag == &timerTag) return expireLingering();
  auto* slot = static_cast<Slot*>(tag);
  Phase phase = slot->phase.load();
  for (;;) {
    // The event came before the arming worker published the phase, which it does at once.
    if (phase == Phase::Busy) {
      std::this_thread::yield();
      phase = slot->phase.load();
    } else if (phase == Phase::Closing || slot->phase.compare_exchange_weak(phase, Phase::Busy)) {
      break;
    }
  }
  if (phase != Phase::Closing) slot->connection.gauge().set(metrics::ConnectionState::Working);
  switch (phase) {
    case Phase::AwaitingHead: return onReadable(slot);
    case Phase::Flushing: return onWritable(slot);
    case Phase::Lingering: return onLingering(slot);
    case Phase::Closing: return release(slot);
    case Phase::Busy: return;  // left by the loop above only for another phase
  }
}

void ReadinessLoop::acceptConnections() {
  std::lock_guard acceptLock(acceptMutex_);
  if (listenFd_ < 0) return;
  if (!acceptPending(kAcceptBatch)) return;  // failed for good: not armed again
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &listenerTag;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &event);
}

// Takes up to `limit` connections waiting on the listener; false when accepting failed for good.
// The caller holds acceptMutex_.
bool ReadinessLoop::acceptPending(int limit) {
  for (int i = 0; i < limit; ++i) {
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&remote), &remoteLength,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      // A connection reset before it was taken is no failure of the server.
      if (error == EINTR || error == ECONNABORTED) continue;
      const std::string text = "accept tcp " + localAddress_ + ": accept4: " + systemMessage(error);
      if (!temporaryAcceptFailure(error)) {
        {
          std::lock_guard lock(registryMutex_);
          listenerFailed_ = true;
          failure_ = text;
        }
        doneChanged_.notify_all();
        finishIfDrained();
        return false;
      }
      if (stopping_.load()) break;  // a stop takes what it can and waits for nothing
      const int delay = acceptRetryDelayMilliseconds(++acceptFailuresInARow_);
      logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      continue;
    }
    acceptFailuresInARow_ = 0;
    configureConnection(fd);
    Slot* slot;
    {
      std::lock_guard lock(registryMutex_);
      slot = new Slot(fd, formatAddress(remote), nextSerial_++);
      connections_.insert(slot);
    }
    publish(slot, Phase::AwaitingHead);
    addToSet(epollFd_, fd, EPOLLIN | EPOLLONESHOT, slot);
  }
  return true;
}

void ReadinessLoop::shutDownListener() {
  std::lock_guard acceptLock(acceptMutex_);
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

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

void ReadinessLoop::expireLingering() {
  readCounter(timerFd_);
  std::vector<LingerEntry> expired;
  bool graceOver = false;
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
    setNextTimer();
  }
  if (graceOver) closeWaitingConnections();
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

void ReadinessLoop::onReadable(Slot* slot) {
  Connection& connection = slot->connection;
  const ssize_t n = connection.input().fill(connection.fd(), kHeadReadSize);
  if (n < 0 && errno == EAGAIN) return arm(slot, Phase::AwaitingHead, EPOLLIN);
  // The client closed or the network failed: closed without an answer.
  if (n <= 0) return release(slot);
  slot->begun = true;
  serve(slot);
}

void ReadinessLoop::serve(Slot* slot) {
  proceed(slot, serveBufferedRequests(slot->connection, *handler_, stopping_));
}

void ReadinessLoop::onWritable(Slot* slot) {
  Connection& connection = slot->connection;
  if (!connection.flush()) return arm(slot, Phase::Flushing, EPOLLOUT);
  if (connection.failed()) return release(slot);
  // Requests that came in while the answer went out are served now.
  if (slot->afterFlush == NextStep::ReadHead && !stopping_.load()) return serve(slot);
  proceed(slot, slot->afterFlush);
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

void ReadinessLoop::proceed(Slot* slot, NextStep next) {
  Connection& connection = slot->connection;
  if (connection.hasUnsent() && !connection.failed()) {
    // The rest of the answer goes out when the client reads; this worker goes back.
    slot->afterFlush = next;
    return arm(slot, Phase::Flushing, EPOLLOUT);
  }
  if (next == NextStep::ReadHead && !stopping_.load()) return arm(slot, Phase::AwaitingHead, EPOLLIN);
  if (next == NextStep::Close || connection.failed()) return release(slot);
  // Unread input would turn the close into a reset that destroys the answer in flight.
  ::shutdown(connection.fd(), SHUT_WR);
  slot->lingerUntil = Clock::now() + kLingerTime;
  {
    std::lock_guard lock(lingerMutex_);
    lingering_.push_back(LingerEntry{slot->lingerUntil, slot, slot->serial});
    if (lingering_.size() == 1) setNextTimer();
  }
  arm(slot, Phase::Lingering, EPOLLIN);
}

void ReadinessLoop::arm(Slot* slot, Phase phase, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = slot;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, slot->connection.fd(), &event) != 0) return release(slot);
  publish(slot, phase);
}

// Publishing the phase orders everything this worker did to the connection before whatever
// the next holder does. From here another worker may hold the connection.
void ReadinessLoop::publish(Slot* slot, Phase phase) {
  // Read before the store: after it, another thread may hold the connection.
  const bool mayBringRequest = phase == Phase::AwaitingHead && mayStillBringARequest(*slot);
  slot->connection.gauge().set(phase == Phase::AwaitingHead ? metrics::ConnectionState::WaitingHead
                               : phase == Phase::Flushing   ? metrics::ConnectionState::Writing
                                                            : metrics::ConnectionState::Closing);
  slot->phase.store(phase);
  if (phase != Phase::AwaitingHead || !stopping_.load()) return;
  // A stop that swept the registry before this store missed the connection: claim it here, or
  // leave it the stop's grace. (Both the store and the stop's flag are sequentially consistent,
  // so one side sees the other.)
  if (mayBringRequest) return startStopGrace();
  Phase expected = Phase::AwaitingHead;
  if (slot->phase.compare_exchange_strong(expected, Phase::Closing)) {
    ::shutdown(slot->connection.fd(), SHUT_RDWR);
  }
}

void ReadinessLoop::release(Slot* slot) {
  bool last;
  {
    std::lock_guard lock(registryMutex_);
    connections_.erase(slot);
    last = connections_.empty();
  }
  delete slot;
  if (last) trimMemory();
  finishIfDrained();
}

// Freed buffers of a burst go back to the system once the burst is over; at most once a
// second, since a trim walks the whole heap.
void ReadinessLoop::trimMemory() {
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::int64_t last = lastTrimSecond_.load();
  if (second != last && lastTrimSecond_.compare_exchange_strong(last, second)) malloc_trim(0);
}

void ReadinessLoop::finishIfDrained() {
  {
    std::lock_guard lock(registryMutex_);
    if (done_ || !connections_.empty() || !(stopping_.load() || listenerFailed_)) return;
    done_ = true;
  }
  workers_->finish();
  doneChanged_.notify_all();
}

}  // namespace service
