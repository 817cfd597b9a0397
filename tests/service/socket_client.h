// A client of the server layer over real sockets, for tests inside the test process: a
// server on an ephemeral port, raw requests, and responses framed as a client frames them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "service/http_server.h"

namespace service {

class TestServer {
 public:
  // `loops`: 0 for one per usable processor, as the service runs.
  explicit TestServer(Handler handler, std::string_view address = "127.0.0.1:0", int loops = 0)
      : server_(std::move(handler), loops) {
    const std::string failure = server_.listen(address);
    EXPECT_EQ(failure, "");
    thread_ = std::thread([this] { outcome_ = server_.serve(); });
  }
  ~TestServer() {
    server_.closeListener();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_.port(); }
  void stop() { server_.stop(); }
  // Waits for serve() to return and gives what it gave.
  std::string outcome() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  Server server_;
  std::thread thread_;
  std::string outcome_;
};

inline int connectTo(int port, int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

inline void sendText(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// How long the client waits for the server's next bytes or its close. A server that has
// answered and should close does so at once; this is slack for a loaded machine.
constexpr int kReplyWaitMilliseconds = 5000;

enum class Received { Bytes, Closed, Silent };

// One receive, waiting with poll: bytes are appended; Closed only when the peer closed (recv
// gives 0) or reset the connection. Silence for the whole wait fails the test: a server that
// keeps a connection open that it should have closed is a fault, not a close.
inline Received receive(int fd, std::string& buffered) {
  char buffer[65536];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, kReplyWaitMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << "the server sent nothing and did not close within " << kReplyWaitMilliseconds
                    << " ms";
      return Received::Silent;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      buffered.append(buffer, static_cast<std::size_t>(n));
      return Received::Bytes;
    }
    if (n == 0 || errno == ECONNRESET) return Received::Closed;
    if (errno == EAGAIN || errno == EINTR) continue;
    ADD_FAILURE() << "recv: " << std::strerror(errno);
    return Received::Silent;
  }
}

// Reads until the peer closes (or resets: then what came before the reset).
inline std::string readAll(int fd) {
  std::string data;
  while (receive(fd, data) == Received::Bytes) {
  }
  return data;
}

// False once the peer has closed (or the wait failed the test).
inline bool fill(int fd, std::string& buffered) { return receive(fd, buffered) == Received::Bytes; }

// One response as raw bytes, framed the way a client frames it.
inline std::string readResponse(int fd, std::string& buffered, bool headRequest = false) {
  std::size_t headEnd;
  while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(fd, buffered)) return std::exchange(buffered, "");
  }
  headEnd += 4;
  const std::string head = buffered.substr(0, headEnd);
  const int status = std::stoi(head.substr(9, 3));
  std::size_t end = headEnd;
  const std::size_t length = head.find("\r\nContent-Length: ");
  if (headRequest || status < 200 || status == 204 || status == 304) {
  } else if (length != std::string::npos) {
    end += std::stoul(head.substr(length + 18));
    while (buffered.size() < end) {
      if (!fill(fd, buffered)) break;
    }
  } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    // Each search starts where the last one could not have found the end.
    std::size_t searchFrom = headEnd - 2;
    while (buffered.find("\r\n0\r\n\r\n", searchFrom) == std::string::npos) {
      searchFrom = std::max(searchFrom, buffered.size() >= 7 ? buffered.size() - 7 : 0);
      if (!fill(fd, buffered)) break;
    }
    end = buffered.find("\r\n0\r\n\r\n", searchFrom) + 7;
  } else {
    // Delimited by the close: it must come.
    while (receive(fd, buffered) == Received::Bytes) {
    }
    end = buffered.size();
  }
  end = std::min(end, buffered.size());
  std::string response = buffered.substr(0, end);
  buffered.erase(0, end);
  return response;
}

inline std::string exchange(int port, std::string_view request, bool headRequest = false) {
  const int fd = connectTo(port);
  sendText(fd, request);
  std::string buffered;
  std::string response = readResponse(fd, buffered, headRequest);
  ::close(fd);
  return response;
}

// True when the peer closes with nothing more sent; bytes or silence are false.
inline bool peerClosed(int fd) {
  std::string rest;
  return receive(fd, rest) == Received::Closed && rest.empty();
}

}  // namespace service
