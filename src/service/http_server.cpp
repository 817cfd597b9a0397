// The listener: parsing the listen address, opening the socket (one dual-stack socket for
// every local address), and serving it through the readiness loop until it fails or a stop
// (SIGTERM or SIGINT under listenAndServe, see stop_signals.h) has let every connection finish.
#include "service/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "service/readiness_loop.h"
#include "service/stop_signals.h"
#include "core/socket_io.h"

namespace service {
namespace {

// Blocks of at least this size come straight from the system and go straight back when freed.
// glibc would otherwise raise the threshold after the first large free and keep every later
// large body in the heap for good.
constexpr int kMmapThreshold = 256 * 1024;

// glibc gives threads up to eight arenas per core, each a heap of its own: with a hundred
// threads at work, small blocks freed in one arena stay resident beside those the others keep,
// and resident memory crept up under a steady load. One arena per core keeps the threads
// sharing few heaps (each thread's cache of small blocks spares most of the locking).
int arenaCount() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

}  // namespace

Server::Server(Handler handler) : handler_(std::make_shared<const Handler>(std::move(handler))) {
  // A client that goes away must not end the process through a write.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string Server::listen(std::string_view address) {
  address_.assign(address);
  const std::string failurePrefix = "listen tcp " + address_ + ": ";
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failurePrefix + "missing port in address";
  std::string host(address.substr(0, colon));
  const std::string portText(address.substr(colon + 1));
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(portText) > 65535) {
    return failurePrefix + "invalid port";
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(portText));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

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
  if (family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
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
  localAddress_ = core::formatAddress(local);
  port_ = ntohs(local.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(local).sin_port
                                           : reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  listenFd_ = fd;
  return {};
}

int Server::port() const { return port_; }

void Server::closeListener() {
  std::lock_guard lock(mutex_);
  if (loop_) {
    loop_->shutDownListener();
  } else if (listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
  }
}

std::string Server::serve() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, arenaCount());
  std::shared_ptr<ReadinessLoop> loop;
  {
    std::lock_guard lock(mutex_);
    loop_ = loop = std::make_shared<ReadinessLoop>(listenFd_, localAddress_, handler_);
    listenFd_ = -1;  // the loop owns it now
  }
  stopFd_.store(loop->stopDescriptor());
  if (stopRequested_.load()) stop();
  std::string outcome = loop->run();
  stopFd_.store(-1);
  return outcome;
}

void Server::stop() {
  stopRequested_.store(true);
  const int fd = stopFd_.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

std::string listenAndServe(std::string_view address, const Handler& handler) {
  Server server(handler);
  // Before the port opens: a stop sent as soon as the port answers must find its handler.
  const StopSignals signals(server);
  if (std::string failure = server.listen(address); !failure.empty()) return failure;
  return server.serve();
}

}  // namespace service
