// Accepting, on the first loop's handle of the listener: a batch per readiness while the
// connection share has room (connection_loop_limit.cpp), each new connection dealt out to a
// loop, and the back-off after a temporary failure (the accept error line).
#include "service/connection_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <asio/post.hpp>

#include "core/console.h"
#include "core/socket_io.h"
#include "service/accept_backoff.h"
#include "service/connection_dealing.h"

namespace service {

void ConnectionLoop::startAccepting() {
  if (index_ != 0) return;
  // The server keeps the descriptor: the handle only registers it with this loop's reactor.
  listener_.emplace(context_, group_.listenFd);
  accepting_ = true;
  waitForListener();
}

void ConnectionLoop::waitForListener() {
  if (!accepting_) return;
  listener_->async_wait(asio::posix::descriptor_base::wait_read,
                        [this](const asio::error_code& error) {
                          if (!error && accepting_) onListenerReadable();
                        });
}

void ConnectionLoop::onListenerReadable() {
  if (acceptPending(listener_->native_handle(), kAcceptBatch)) waitForListener();
}

// Takes up to `limit` connections waiting on the listener (`fd`, a handle of it); false when
// this loop accepts no more for now (the listener failed or was shut for the stop, or
// accepting pauses, or waits for room under the connection share).
bool ConnectionLoop::acceptPending(int listenFd, int limit) {
  for (int i = 0; i < limit; ++i) {
    // The share is full: accepting waits for room, or for a client to make room for.
    if (!roomForAnother()) return !waitingForRoom_;
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&remote), &remoteLength,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      // A connection reset before it was taken is no failure of the server.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (group_.listenerStopped.load()) {
        closeListenerHandle();
        return false;
      }
      const std::string text =
          "accept tcp " + group_.localAddress + ": accept4: " + core::systemMessage(error);
      if (!core::temporaryAcceptFailure(error)) {
        bool first = false;
        {
          std::lock_guard lock(group_.failureMutex);
          if (!group_.failure) {
            group_.failure = text;
            first = true;
          }
        }
        closeListenerHandle();
        if (first) group_.announceFailure();
        return false;
      }
      if (group_.stopping.load()) break;  // a stop takes what it can and waits for nothing
      const auto now = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point until;
      {
        // One line per delay: a loop that fails while another's delay runs waits for it too.
        std::lock_guard lock(group_.backoffMutex);
        if (now >= group_.acceptPausedUntil) {
          const int delay = acceptRetryDelayMilliseconds(++group_.acceptFailuresInARow);
          core::logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
          group_.acceptPausedUntil = now + std::chrono::milliseconds(delay);
        }
        until = group_.acceptPausedUntil;
      }
      pauseAccepting(until);
      return false;
    }
    {
      std::lock_guard lock(group_.backoffMutex);
      group_.acceptFailuresInARow = 0;
    }
    core::configureConnection(fd);
    dealOut(fd, core::formatAddress(remote));
  }
  return true;
}

// Gives the connection to its loop. Once the stop has begun, a loop may be ending: the
// connection stays here. (The count of arriving connections is raised before the stop is
// looked at, and a loop ends only after the stop: either this sees the stop, or the loop sees
// the connection coming.)
void ConnectionLoop::dealOut(int fd, std::string remoteAddress) {
  const std::vector<ConnectionLoop*>& loops = group_.loops;
  ConnectionLoop* to = loops[loopForNewConnection(
      loops.size(), [&loops](std::size_t i) { return loops[i]->dealtConnections(); })];
  to->dealt_.fetch_add(1, std::memory_order_relaxed);
  if (to != this) {
    to->arriving_.fetch_add(1);
    if (!group_.stopping.load()) {
      asio::post(to->context_, [to, fd, remoteAddress = std::move(remoteAddress)]() mutable {
        to->arriving_.fetch_sub(1);
        to->admit(fd, std::move(remoteAddress));
      });
      return;
    }
    to->arriving_.fetch_sub(1);
    to->dealt_.fetch_sub(1, std::memory_order_relaxed);
    dealt_.fetch_add(1, std::memory_order_relaxed);
  }
  admit(fd, std::move(remoteAddress));
}

void ConnectionLoop::pauseAccepting(std::chrono::steady_clock::time_point until) {
  acceptPause_.expires_at(until);
  acceptPause_.async_wait([this](const asio::error_code& error) {
    if (!error && accepting_) onListenerReadable();
  });
}

void ConnectionLoop::closeListenerHandle() {
  accepting_ = false;
  acceptPause_.cancel();
  // Nothing waits for room any more: closing connections need not wake the first loop.
  waitingForRoom_ = false;
  group_.roomWanted.store(false);
  if (listener_) {
    asio::error_code ignored;
    listener_->cancel(ignored);
    (void)listener_->release();
    listener_.reset();
  }
}

}  // namespace service
