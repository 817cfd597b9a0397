// Accepting on this loop's handle of the shared listener: a few connections per readiness, so
// that the loops share a burst, and the back-off after a temporary failure (the accept error
// line, once per delay for all the loops together).
#include "service/connection_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/console.h"
#include "core/socket_io.h"
#include "service/accept_backoff.h"

namespace service {

void ConnectionLoop::waitForListener() {
  if (!listener_) {
    const int fd = ::fcntl(group_.listenFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;  // no descriptor to spare: the other loops accept
    listener_.emplace(context_, fd);
    accepting_ = true;
  }
  if (!accepting_) return;
  listener_->async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& error) {
    if (!error && accepting_) onListenerReadable();
  });
}

void ConnectionLoop::onListenerReadable() {
  if (acceptPending(kAcceptBatch)) waitForListener();
}

// Takes up to `limit` connections waiting on the listener; false when this loop accepts no
// more (the listener failed or was shut for the stop, or accepting pauses).
bool ConnectionLoop::acceptPending(int limit) {
  for (int i = 0; i < limit; ++i) {
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    const int fd = ::accept4(listener_->native_handle(), reinterpret_cast<sockaddr*>(&remote), &remoteLength,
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
      const std::string text = "accept tcp " + group_.localAddress + ": accept4: " + core::systemMessage(error);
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
    admit(fd, core::formatAddress(remote));
  }
  return true;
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
  if (listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
  }
}

}  // namespace service
