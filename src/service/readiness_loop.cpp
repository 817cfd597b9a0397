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
#include <utility>
#include <vector>

#include "service/connection.h"
#include "core/console.h"
#include "metrics/metrics.h"
#include "service/protocol_loop.h"
#include "service/readiness_slot.h"
#include "core/socket_io.h"
#include "core/suspension.h"
#include "core/throw_trace.h"

namespace service {

using namespace readiness_detail;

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
    case Phase::AwaitingBody: return onBodyBytes(slot);
    case Phase::Resuming: return resumeRequest(slot);
    case Phase::Flushing: return onWritable(slot);
    case Phase::Lingering: return onLingering(slot);
    case Phase::Closing: return release(slot);
    case Phase::Busy: return;  // left by the loop above only for another phase
  }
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
  const core::ResumerScope scope(slot);
  core::startRecordingThrows();
  serveRequests(slot);
  core::stopRecordingThrows();
  // From here the slot may belong to another thread (the requests wait) or be gone.
}

// The requests of one connection, from the first buffered head until the connection needs
// the loop again. Suspended while a handler waits; the slot is left Busy meanwhile, since
// nothing but the waiting request may touch it.
core::Detached ReadinessLoop::serveRequests(Slot* slot) {
  const NextStep next = co_await serveBufferedRequests(&slot->connection, handler_.get(), &stopping_);
  proceed(slot, next);
}

void ReadinessLoop::suspendForBody(Slot* slot, std::coroutine_handle<> reader) {
  slot->suspended = reader;
  awaitBody(slot);
}

// Arms the slot for its body's next bytes (and for writing what is kept, such as a
// "100 Continue"). Arming may already hand the slot to another worker, which resumes the
// request: nothing here touches the slot afterwards.
void ReadinessLoop::awaitBody(Slot* slot) {
  Connection& connection = slot->connection;
  epoll_event event{};
  event.events = (connection.hasUnsent() ? EPOLLIN | EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  event.data.ptr = slot;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, connection.fd(), &event) != 0) {
    // The request learns that its body will not come.
    ::shutdown(connection.fd(), SHUT_RDWR);
    return onBodyBytes(slot);
  }
  publish(slot, Phase::AwaitingBody);
}

void ReadinessLoop::onBodyBytes(Slot* slot) {
  Connection& connection = slot->connection;
  if (connection.hasUnsent()) connection.flush();
  if (!connection.readSome()) return awaitBody(slot);
  resumeRequest(slot);
}

void ReadinessLoop::resumeLater(Slot* slot, std::coroutine_handle<> suspended) {
  slot->suspended = suspended;
  slot->phase.store(Phase::Resuming);
  workers_->post(slot);
}

void ReadinessLoop::resumeRequest(Slot* slot) {
  const std::coroutine_handle<> request = std::exchange(slot->suspended, {});
  const core::ResumerScope scope(slot);
  core::startRecordingThrows();
  request.resume();
  core::stopRecordingThrows();
}

void ReadinessLoop::onWritable(Slot* slot) {
  Connection& connection = slot->connection;
  if (!connection.flush()) return arm(slot, Phase::Flushing, EPOLLOUT);
  if (connection.failed()) return release(slot);
  // Requests that came in while the answer went out are served now.
  if (slot->afterFlush == NextStep::ReadHead && !stopping_.load()) return serve(slot);
  proceed(slot, slot->afterFlush);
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
  // Read before the store: after it, another thread may hold the connection. Only a stop asks,
  // so the socket is asked only once one has begun; a stop that begins during the store finds
  // the connection given the benefit of the doubt.
  const bool mayBringRequest =
      phase == Phase::AwaitingHead && (!stopping_.load() || mayStillBringARequest(*slot));
  slot->connection.gauge().set(phase == Phase::AwaitingHead   ? metrics::ConnectionState::WaitingHead
                               : phase == Phase::AwaitingBody ? metrics::ConnectionState::ReadingBody
                               : phase == Phase::Flushing     ? metrics::ConnectionState::Writing
                                                              : metrics::ConnectionState::Closing);
  slot->phase.store(phase);
  // A drain that ended and swept the registry before this store missed the connection.
  if (drainOver_.load()) {
    // Under the registry's lock: another worker may take the connection and free it now.
    std::lock_guard lock(registryMutex_);
    if (connections_.count(slot) != 0) claimAfterDrain(slot);
    return;
  }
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
