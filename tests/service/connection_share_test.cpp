// The connection share of a server with several loops: at the share a new client is taken once
// the connection idle longest (here each had an answer), on whichever loop, has been closed;
// connections with part of a request in are passed over, and with none idle the new client
// waits until a connection closes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/http_server.h"
#include "socket_client.h"

namespace service {
namespace {

constexpr int kShare = 6;
constexpr int kLoops = 4;
constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

class ShareServer {
 public:
  ShareServer() : server_([](ResponseWriter& w, Request&) { w.write("up"); }, kLoops) {
    server_.limitConnections(kShare);
    EXPECT_EQ(server_.listen("127.0.0.1:0"), "");
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~ShareServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  Server server_;
  std::thread thread_;
};

// Nothing to read yet and not closed: the connection is open and quiet.
bool quiet(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 0) == 0;
}

bool answered(int fd) {
  std::string buffered;
  return readResponse(fd, buffered).ends_with("\r\n\r\nup");
}

int idleConnection(int port) {
  const int fd = connectTo(port);
  sendText(fd, kRequest);
  EXPECT_TRUE(answered(fd));
  // A loop lists its connection as idle just after the answer went out: the pause keeps the
  // order of the lists that of the answers, even on a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fd;
}

TEST(ConnectionShare, TheOldestIdleMakesRoomAndRequestsUnderWayArePassedOver) {
  ShareServer server;
  std::vector<int> open;
  for (int i = 0; i < kShare; ++i) open.push_back(idleConnection(server.port()));
  // At the share with no client waiting, nothing is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const int fd : open) EXPECT_TRUE(quiet(fd));

  // Two fresh clients: the two oldest make room, whatever loop holds them.
  open.push_back(idleConnection(server.port()));
  EXPECT_TRUE(peerClosed(open[0]));
  open.push_back(idleConnection(server.port()));
  EXPECT_TRUE(peerClosed(open[1]));

  // The oldest now has part of its next head in: the next oldest goes instead.
  sendText(open[2], "GET / HT");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  open.push_back(idleConnection(server.port()));
  EXPECT_TRUE(peerClosed(open[3]));
  EXPECT_TRUE(quiet(open[2]));
  sendText(open[2], "TP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(answered(open[2]));
  for (std::size_t i = 4; i < open.size(); ++i) EXPECT_TRUE(quiet(open[i])) << i;
  for (const int fd : open) ::close(fd);
}

TEST(ConnectionShare, WithNoneIdleANewClientWaitsForAClose) {
  ShareServer server;
  std::vector<int> busy;
  for (int i = 0; i < kShare; ++i) {
    busy.push_back(idleConnection(server.port()));
    sendText(busy.back(), "GET / HTTP/1.1\r\n");  // a head begun
  }
  const int late = connectTo(server.port());
  sendText(late, kRequest);
  pollfd readable{late, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 300), 0) << "served beyond the share";
  for (const int fd : busy) EXPECT_TRUE(quiet(fd));
  ::close(busy.back());
  busy.pop_back();
  EXPECT_TRUE(answered(late));
  ::close(late);
  for (const int fd : busy) ::close(fd);
}

}  // namespace
}  // namespace service
