// The listener: parsing the listen address, opening the socket (one dual-stack socket for
// every local address), and serving it through the connection loops, each on a thread of its
// own that serve() starts and joins, while the calling thread runs the server's control
// context.
#include "service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "core/processors.h"
#include "core/socket_io.h"
#include "service/connection_loop.h"
#include "service/loop_group.h"

namespace service {

Server::Server(Handler handler, int loops, std::string threadName)
    : group_(std::make_unique<LoopGroup>()), threadName_(std::move(threadName)) {
  group_->handler = std::make_shared<const Handler>(std::move(handler));
  group_->announceFailure = [this] {
    for (const auto& loop : loops_) loop->listenerFailed();
  };
  const int count = loops > 0 ? loops : core::usableProcessors();
  for (int i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<ConnectionLoop>(*group_, i));
    group_->loops.push_back(loops_.back().get());
  }
}

Server::~Server() {
  loops_.clear();
  if (group_->listenFd >= 0) ::close(group_->listenFd);
}

std::string Server::listen(std::string_view address) {
  address_.assign(address);
  const std::string failurePrefix = "listen tcp " + address_ + ": ";
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failurePrefix + "missing port in address";
  std::string host(address.substr(0, colon));
  const std::string portText(address.substr(colon + 1));
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(portText) > 65535) {
    return failurePrefix + "invalid port";
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(portText));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  sockaddr_storage bound{};
  socklen_t boundLength = 0;
  int family = AF_INET6;
  if (host.empty()) {
    // Every local address: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
    boundLength = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
      family = AF_INET;
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      boundLength = sizeof v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      boundLength = sizeof v6;
    } else {
      return failurePrefix + "no such host";
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    v4 = sockaddr_in{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    boundLength = sizeof v4;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return failurePrefix + "socket: " + core::systemMessage(errno);
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && host.empty())
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), boundLength) != 0) {
    const int error = errno;
    ::close(fd);
    return failurePrefix + "bind: " + core::systemMessage(error);
  }
  // The kernel caps the backlog at its own maximum.
  if (::listen(fd, 65535) != 0) {
    const int error = errno;
    ::close(fd);
    return failurePrefix + "listen: " + core::systemMessage(error);
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  group_->localAddress = core::formatAddress(local);
  port_ =
      ntohs(local.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(local).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  group_->listenFd = fd;
  return {};
}

int Server::port() const { return port_; }

void Server::closeListener() {
  if (group_->listenFd >= 0) ::shutdown(group_->listenFd, SHUT_RDWR);
}

std::string Server::serve() {
  std::atomic<std::size_t> running{loops_.size()};
  std::vector<std::thread> threads;
  threads.reserve(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    threads.emplace_back([this, i, &running] {
      const std::string name = (threadName_ + std::to_string(i)).substr(0, 15);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      loops_[i]->run();
      // The last loop to end ends the control context, whatever still waits there.
      if (running.fetch_sub(1) == 1) asio::post(control_, [this] { control_.stop(); });
    });
  }
  const auto keepRunning = asio::make_work_guard(control_);
  control_.run();
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(group_->failureMutex);
  return group_->failure.value_or("");
}

void Server::stop() {
  group_->stopping.store(true);
  std::vector<std::vector<AcceptedConnection>> taken(loops_.size());
  if (group_->listenFd >= 0 && !group_->listenerTaken.exchange(true)) {
    // Connections the kernel has completed would be reset with the listener: take them, and
    // spread them over the loops; as many as the share has room for, so that the requests in
    // progress keep the descriptors kept back for their database work.
    const int share = group_->connectionShare;
    int room =
        share > 0 ? share - loops_.front()->connectionsCounted() : std::numeric_limits<int>::max();
    for (std::size_t next = 0; room > 0;) {
      sockaddr_storage remote{};
      socklen_t remoteLength = sizeof remote;
      const int fd = ::accept4(group_->listenFd, reinterpret_cast<sockaddr*>(&remote),
                               &remoteLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // none left, or none to be had now: a stop waits for nothing
      }
      core::configureConnection(fd);
      taken[next++ % taken.size()].push_back({fd, core::formatAddress(remote)});
      --room;
    }
    group_->listenerStopped.store(true);
    ::shutdown(group_->listenFd, SHUT_RDWR);  // new clients are refused from here on
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i]->stop(std::move(taken[i]));
}

}  // namespace service
