// Serving the connections of one loop. Each socket has at most one read wait and one write
// wait outstanding; when a wait completes, its handler does what the connection's phase asks,
// and a wait that completes for a phase that has passed does nothing. A connection whose head
// is complete is served at once on this thread, up to the end of its handler; a request that
// waits off the loop leaves the connection Working until the loop's Resumer brings it back.
#include "service/connection_loop.h"

#include <malloc.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "core/event_loop.h"
#include "core/throw_trace.h"
#include "metrics/metrics.h"
#include "service/reactor_states.h"

namespace service {

void LoopConnection::waitForInput(Connection&, std::coroutine_handle<> suspended) {
  reader = suspended;
  loop.awaitBody(loop.connections_.at(this));
}

void ConnectionLoop::Resumer::resume(std::coroutine_handle<> suspended) {
  asio::post(context_, [suspended] {
    core::startRecordingThrows();
    suspended.resume();
    core::stopRecordingThrows();
  });
}

ConnectionLoop::ConnectionLoop(LoopGroup& group, int index)
    : group_(group),
      index_(index),
      context_(1),
      acceptPause_(context_),
      stopGrace_(context_),
      drain_(context_) {
  keepRunning_.emplace(context_.get_executor());
  // The first run is taken before the server listens: its descriptors are gone before any
  // client comes.
  reactorStatesReserved_ = reserveReactorStates(context_, kReactorStatesRun);
}

ConnectionLoop::~ConnectionLoop() {
  // Handlers still queued (the loop never ran, or ended with a failure) hold connections.
  connections_.clear();
}

void ConnectionLoop::run() {
  const core::LoopScope loopScope(&context_);
  Resumer resumer(context_);
  const core::ResumerScope resumerScope(&resumer);
  startAccepting();
  context_.run();
}

void ConnectionLoop::admit(int fd, std::string remoteAddress) {
  // The run's descriptors are held for a moment: taken only where the share has room for them.
  const int share = group_.connectionShare;
  if (connections_.size() >= reactorStatesReserved_ &&
      (share == 0 || group_.clientDescriptors.load(std::memory_order_relaxed) +
                             static_cast<int>(kReactorStatesRun) <=
                         share))
    reactorStatesReserved_ += reserveReactorStates(context_, kReactorStatesRun);
  auto held = std::make_shared<LoopConnection>(*this, context_, fd, std::move(remoteAddress));
  connections_.emplace(held.get(), held);
  group_.openConnections.fetch_add(1, std::memory_order_relaxed);
  waitForHead(held);
}

// Waits for (the rest of) a head. During a stop, a connection that cannot bring a request any
// more is closed; one that may is left the stop's grace. The head is read by the reactor into
// the connection's input: after a read that took what there was, the next wait costs no system
// call, and one that finds nothing leaves the socket as it is registered.
void ConnectionLoop::waitForHead(const Held& held) {
  LoopConnection& c = *held;
  c.phase = LoopPhase::AwaitingHead;
  c.connection.gauge().set(metrics::ConnectionState::WaitingHead);
  if (drainOver_) return release(held);
  if (group_.stopping.load(std::memory_order_relaxed)) {
    if (!mayStillBringARequest(c)) return release(held);
    startStopGrace();
  }
  listIdle(c);
  if (c.readWaitPending) return;
  c.readWaitPending = true;
  const std::span<char> space = c.connection.input().prepare(kHeadReadSize);
  c.socket.async_read_some(asio::buffer(space.data(), space.size()),
                           [this, held](const asio::error_code& error, std::size_t n) {
                             held->readWaitPending = false;
                             if (held->phase != LoopPhase::AwaitingHead) return;
                             onHeadBytes(held, error, n);
                           });
}

void ConnectionLoop::waitReadable(const Held& held) {
  if (held->readWaitPending) return;
  held->readWaitPending = true;
  held->socket.async_wait(asio::posix::descriptor_base::wait_read,
                          [this, held](const asio::error_code&) {
                            held->readWaitPending = false;
                            onReadable(held);
                          });
}

void ConnectionLoop::waitWritable(const Held& held) {
  if (held->writeWaitPending) return;
  held->writeWaitPending = true;
  held->socket.async_wait(asio::posix::descriptor_base::wait_write,
                          [this, held](const asio::error_code&) {
                            held->writeWaitPending = false;
                            onWritable(held);
                          });
}

void ConnectionLoop::onReadable(const Held& held) {
  switch (held->phase) {
    case LoopPhase::AwaitingBody:
      return onBodyBytes(held);
    case LoopPhase::Lingering:
      return onLingering(held);
    default:
      return;  // a wait that outlived its phase
  }
}

void ConnectionLoop::onWritable(const Held& held) {
  switch (held->phase) {
    case LoopPhase::Flushing:
      return onFlushable(held);
    case LoopPhase::AwaitingBody:
      // What is kept (a "100 Continue", an answer begun) goes out while the body comes in.
      if (!held->connection.flush()) waitWritable(held);
      return;
    default:
      return;
  }
}

void ConnectionLoop::onHeadBytes(const Held& held, const asio::error_code& error, std::size_t n) {
  LoopConnection& c = *held;
  idleEnds(c, error);
  c.phase = LoopPhase::Working;
  c.connection.gauge().set(metrics::ConnectionState::Working);
  // The client closed or the network failed: closed without an answer.
  if (error || n == 0) return release(held);
  c.connection.input().commit(n);
  c.begun = true;
  serve(held);
}

void ConnectionLoop::serve(const Held& held) {
  held->phase = LoopPhase::Working;
  held->connection.gauge().set(metrics::ConnectionState::Working);
  core::startRecordingThrows();
  serveRequests(held);
  core::stopRecordingThrows();
}

// The requests of one connection, from the first buffered head until the connection needs the
// loop again. Suspended while a handler waits.
core::Detached ConnectionLoop::serveRequests(Held held) {
  const NextStep next =
      co_await serveBufferedRequests(&held->connection, group_.handler.get(), &group_.stopping);
  proceed(held, next);
}

// Waits for the body's next bytes, and meanwhile writes what is kept.
void ConnectionLoop::awaitBody(const Held& held) {
  LoopConnection& c = *held;
  c.phase = LoopPhase::AwaitingBody;
  c.connection.gauge().set(metrics::ConnectionState::ReadingBody);
  // After the drain the body will not come: the request learns so from its next read.
  if (drainOver_) ::shutdown(c.connection.fd(), SHUT_RDWR);
  waitReadable(held);
  if (c.connection.hasUnsent()) waitWritable(held);
}

void ConnectionLoop::onBodyBytes(const Held& held) {
  LoopConnection& c = *held;
  if (c.connection.hasUnsent()) c.connection.flush();
  if (!c.connection.readSome()) return awaitBody(held);
  c.phase = LoopPhase::Working;
  c.connection.gauge().set(metrics::ConnectionState::Working);
  const std::coroutine_handle<> request = std::exchange(c.reader, {});
  core::startRecordingThrows();
  request.resume();
  core::stopRecordingThrows();
}

void ConnectionLoop::onFlushable(const Held& held) {
  LoopConnection& c = *held;
  if (!c.connection.flush()) return waitWritable(held);
  if (c.connection.failed()) return release(held);
  // Requests that came in while the answer went out are served now.
  if (c.afterFlush == NextStep::ReadHead && !group_.stopping.load(std::memory_order_relaxed))
    return serve(held);
  proceed(held, c.afterFlush);
}

void ConnectionLoop::proceed(const Held& held, NextStep next) {
  LoopConnection& c = *held;
  if (c.phase == LoopPhase::Closed) return;
  if (c.connection.hasUnsent() && !c.connection.failed()) {
    // The rest of the answer goes out when the client reads.
    c.afterFlush = next;
    c.phase = LoopPhase::Flushing;
    c.connection.gauge().set(metrics::ConnectionState::Writing);
    if (drainOver_) return release(held);
    return waitWritable(held);
  }
  if (next == NextStep::ReadHead && !group_.stopping.load(std::memory_order_relaxed))
    return waitForHead(held);
  if (next == NextStep::Close || c.connection.failed()) return release(held);
  linger(held);
}

// Unread input would turn the close into a reset that destroys the answer in flight: input is
// drained for a while first.
void ConnectionLoop::linger(const Held& held) {
  LoopConnection& c = *held;
  ::shutdown(c.connection.fd(), SHUT_WR);
  c.phase = LoopPhase::Lingering;
  c.connection.gauge().set(metrics::ConnectionState::Closing);
  c.lingerUntil = std::chrono::steady_clock::now() + kLingerTime;
  c.lingerTimer.emplace(context_, c.lingerUntil);
  c.lingerTimer->async_wait([this, held](const asio::error_code& error) {
    if (!error && held->phase == LoopPhase::Lingering) release(held);
  });
  waitReadable(held);
}

void ConnectionLoop::onLingering(const Held& held) {
  char scratch[8192];
  ssize_t n = -1;
  for (int reads = 0; reads < kLingerReadsPerEvent; ++reads) {
    n = ::recv(held->connection.fd(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
  const bool drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (n > 0 && std::chrono::steady_clock::now() < held->lingerUntil) {
    // More may be there already: the next readiness would not say so.
    asio::post(context_, [this, held] {
      if (held->phase == LoopPhase::Lingering) onLingering(held);
    });
    return;
  }
  if (drained && std::chrono::steady_clock::now() < held->lingerUntil) return waitReadable(held);
  release(held);
}

// Closes the connection. Waits still outstanding complete as cancelled and free it.
void ConnectionLoop::release(const Held& held) {
  LoopConnection& c = *held;
  if (c.phase == LoopPhase::Closed) return;
  c.phase = LoopPhase::Closed;
  asio::error_code ignored;
  c.socket.cancel(ignored);
  if (c.lingerTimer) c.lingerTimer->cancel();
  connections_.erase(&c);
  dealt_.fetch_sub(1, std::memory_order_relaxed);
  if (group_.openConnections.fetch_sub(1, std::memory_order_relaxed) == 1) trimMemory();
  finishIfDrained();
}

// Freed buffers of a burst go back to the system once the burst is over; at most once a
// second, since a trim walks the whole heap.
void ConnectionLoop::trimMemory() {
  static std::atomic<std::int64_t> lastTrimSecond{0};
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
  std::int64_t last = lastTrimSecond.load();
  if (second != last && lastTrimSecond.compare_exchange_strong(last, second)) malloc_trim(0);
}

}  // namespace service
