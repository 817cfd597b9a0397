// Socket calls that retry on interruption and tell a full socket from a failed one.
#include "core/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace core {

std::string systemMessage(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static string and leave buffer untouched, so the text comes
  // from its return value.
  return strerror_r(error, buffer, sizeof buffer);
}

ssize_t sendSome(int fd, std::string_view bytes) { return sendSome(fd, {bytes}); }

ssize_t sendSome(int fd, std::initializer_list<std::string_view> parts) {
  iovec vectors[8];
  msghdr message{};
  message.msg_iov = vectors;
  for (const std::string_view part : parts) {
    // Empty parts use up no slot. Once eight are filled, later parts are left out and missing from
    // the returned count, so the caller sees a short send.
    if (part.empty() || message.msg_iovlen == std::size(vectors)) continue;
    vectors[message.msg_iovlen++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  for (;;) {
    // MSG_DONTWAIT keeps this call from waiting even on a blocking descriptor; MSG_NOSIGNAL turns
    // a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: after 4 of 10 bytes, the loop goes on with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// EAGAIN, EWOULDBLOCK and EINTR are not listed and yield false, so a caller has to tell them apart
// from lasting failures itself.
bool temporaryAcceptFailure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void configureConnection(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // An idle but living client is never disconnected; a vanished one is found and its buffers
  // are freed.
  const int idleSeconds = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idleSeconds, sizeof idleSeconds);
}

std::string formatAddress(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  // Every family other than AF_INET is read as IPv6.
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    // A mapped address keeps its IPv4 form in the last 4 of its 16 bytes, hence index 12.
    inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
  }
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  // The brackets separate the address's own colons from the one before the port.
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

}  // namespace core
