// Request streams from arbitrary bytes, fed to the protocol loop of one connection over a
// socket pair: once in one piece and once cut at points drawn from the input, with every
// piece read by the server before the next is sent. The answers must be the same bytes both
// times (Date values aside): how the stream is cut must never change what is served.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/connection.h"
#include "service/cors.h"
#include "service/protocol_loop.h"
#include "service/router.h"
#include "service/socket_io.h"

namespace {

// Every answer form: a body read whole (or refused over its cap), a short and a long answer,
// and the route table's own answers for everything else.
const service::Handler& handler() {
  static const service::Handler chain = [] {
    service::Router router;
    router.handle("/echo", [](service::ResponseWriter& w, service::Request& r) {
      std::string body;
      const service::BodyRead read = r.readBody(body, 4096);
      w.write(read == service::BodyRead::Complete ? body : read == service::BodyRead::TooLarge ? "large" : "failed");
    });
    router.handle("/long", [](service::ResponseWriter& w, service::Request&) { w.write(std::string(5000, 'x')); });
    return service::enableCORS(router.handler());
  }();
  return chain;
}

std::size_t unreadBytes(int fd) {
  int count = 0;
  ::ioctl(fd, FIONREAD, &count);
  return static_cast<std::size_t>(count);
}

// Serves `pieces` in order and gives every byte the server wrote back.
std::string serve(const std::vector<std::string_view>& pieces) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) __builtin_trap();
  const int client = pair[0];
  const int serverFd = pair[1];
  std::atomic<bool> served{false};
  std::string answers;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) answers.append(buffer, static_cast<std::size_t>(n));
  });
  std::thread feeder([&] {
    for (const std::string_view piece : pieces) {
      // The server reads the piece before the next one is sent, so its reads end at the cuts.
      while (!served.load() && unreadBytes(serverFd) > 0) std::this_thread::yield();
      if (served.load() || !service::writeAll(client, piece)) break;
    }
    ::shutdown(client, SHUT_WR);
  });
  {
    ::fcntl(serverFd, F_SETFL, O_NONBLOCK);
    service::Connection connection(serverFd, "fuzz:1");
    const std::atomic<bool> stopping{false};
    for (;;) {
      const ssize_t n = connection.input().fill(serverFd, 4096);
      if (n < 0 && errno == EAGAIN) {
        service::waitFor(serverFd, POLLIN);
        continue;
      }
      if (n <= 0 || service::serveBufferedRequests(connection, handler(), stopping) != service::NextStep::ReadHead) break;
    }
    while (connection.hasUnsent() && !connection.failed()) {
      service::waitFor(serverFd, POLLOUT);
      connection.flush();
    }
    served.store(true);
    ::shutdown(serverFd, SHUT_RDWR);
    feeder.join();
  }  // the connection closes its socket here
  reader.join();
  ::close(client);
  return answers;
}

// Date values vary with the clock; they are replaced by "D".
std::string withoutDates(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\nDate: ", at)) != std::string::npos;) {
    const std::size_t end = text.find("\r\n", at + 8);
    text.replace(at + 8, end - at - 8, "D");
    at += 9;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte draws the cut points; the rest is the stream.
  std::uint32_t state = data[0] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    state = state * 1664525u + 1013904223u;
    const std::size_t length = 1 + (state >> 16) % 64;
    pieces.push_back(stream.substr(at, length));
    at += length;
  }
  if (withoutDates(serve({stream})) != withoutDates(serve(pieces))) __builtin_trap();
  return 0;
}
