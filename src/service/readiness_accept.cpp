// Accepting connections: a batch per readiness of the listener, each new connection published
// before it joins the set, and the back-off after a temporary failure (the accept error line).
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
      const std::string text = "accept tcp " + localAddress_ + ": accept4: " + core::systemMessage(error);
      if (!core::temporaryAcceptFailure(error)) {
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
      core::logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      continue;
    }
    acceptFailuresInARow_ = 0;
    core::configureConnection(fd);
    Slot* slot;
    {
      std::lock_guard lock(registryMutex_);
      slot = new Slot(*this, fd, core::formatAddress(remote), nextSerial_++);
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

}  // namespace service
