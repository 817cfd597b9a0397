// A client of the server layer over real sockets, for tests inside the test process: a
// server on an ephemeral port, raw requests, and responses framed as a client frames them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  explicit TestServer(Handler handler, std::string_view address = "127.0.0.1:0")
      : server_(std::move(handler)) {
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
  // A server that never answers fails the test instead of hanging it.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

// Reads until the peer closes; "" + what came when it resets.
inline std::string readAll(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

inline bool fill(int fd, std::string& buffered) {
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  buffered.append(buffer, static_cast<std::size_t>(n));
  return true;
}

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
    while (fill(fd, buffered)) {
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

inline bool peerClosed(int fd) {
  std::string rest;
  return !fill(fd, rest) && rest.empty();
}

}  // namespace service
