// The graceful stop of the connection loops over real sockets: requests in flight finish and
// idle connections close; connections that may still bring a request have the grace; the drain
// ends bodies that do not come and answers not read.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "held_requests.h"
#include "service/http_server.h"
#include "socket_client.h"

namespace service {
namespace {

TEST(GracefulStop, FinishesRequestsInFlightAndClosesIdleConnections) {
  HeldRequests held;
  TestServer server(holdingHandler(held));
  const int idle = connectTo(server.port());
  std::string idleBuffered;
  sendText(idle, "GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(idle, idleBuffered)), "answer of /first");
  const int busy = connectTo(server.port());
  sendText(busy, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(held.waitUntilHeld());

  server.stop();
  // The connection between requests is closed at once and no new client is taken, while the
  // request in flight goes on.
  EXPECT_TRUE(peerClosed(idle));
  EXPECT_TRUE(connectionRefused(server.port()));
  held.release();
  std::string buffered;
  const std::string response = readResponse(busy, buffered);
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
  EXPECT_EQ(bodyOf(response), "answer of /held");
  EXPECT_TRUE(peerClosed(busy));
  EXPECT_EQ(server.outcome(), "");
  ::close(idle);
  ::close(busy);
}

TEST(GracefulStop, WithNoConnectionsReturnsAtOnce) {
  TestServer server([](ResponseWriter& w, Request&) { w.write("x"); });
  EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                .substr(0, 15),
            "HTTP/1.1 200 OK");
  server.stop();
  EXPECT_EQ(server.outcome(), "");
}

TEST(GracefulStop, ConnectionsThatMayStillBringARequestHaveTheGraceThenClose) {
  TestServer server([](ResponseWriter& w, Request& r) { w.write("answer of " + r.path); },
                    "127.0.0.1:0", kOneLoop);
  const int late = connectTo(server.port());    // sends its request after the stop
  const int silent = connectTo(server.port());  // never sends one
  const int idle = connectTo(server.port());    // served, then idle at the stop
  std::string idleBuffered;
  sendText(idle, "GET /idle HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(idle, idleBuffered)), "answer of /idle");
  const auto stopped = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_TRUE(connectionRefused(server.port()));
  // A client that connected before the stop is answered, once.
  sendText(late, "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string buffered;
  const std::string response = readResponse(late, buffered);
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
  EXPECT_EQ(bodyOf(response), "answer of /after");
  EXPECT_TRUE(peerClosed(late));
  // The idle one was closed at once; the silent one is closed when the grace ends, and then
  // the server is done.
  EXPECT_TRUE(peerClosed(idle));
  EXPECT_TRUE(peerClosed(silent));
  // The grace is one second, well before the 5-second drain (room for a loaded machine).
  const auto closedAfter = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(closedAfter, std::chrono::milliseconds(950));
  EXPECT_LE(closedAfter, std::chrono::milliseconds(3500));
  EXPECT_EQ(server.outcome(), "");
  for (const int fd : {late, silent, idle}) ::close(fd);
}

TEST(GracefulStop, TheDrainEndsBodiesThatDoNotComeAndAnswersNotRead) {
  std::atomic<int> bodiesFailed{0};
  TestServer server(
      [&](ResponseWriter* w, Request* r) -> core::Task<> {
        if (r->path == "/upload") {
          std::string body;
          if (co_await r->readBody(&body, 1 << 20) == BodyRead::Failed) ++bodiesFailed;
          w->write("read");
          co_return;
        }
        w->write(std::string(kLargeAnswer, 'L'));
      },
      "127.0.0.1:0", kOneLoop);
  // An upload that stalls after 3 of its 10 bytes.
  const int uploading = connectTo(server.port());
  sendText(uploading, "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  // A client that asks for a large answer and reads none of it.
  const int notReading = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int smallBuffer = 4096;
  ::setsockopt(notReading, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  connectTo(server.port(), notReading);
  sendText(notReading, "GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
  // Both have reached the loop once a request behind them is answered.
  EXPECT_EQ(exchange(server.port(), "GET /large HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    .size() > kLargeAnswer,
            true);
  const auto stopped = std::chrono::steady_clock::now();
  server.stop();
  // serve() returns only once the drain has closed both: 5 seconds after the stop (room for
  // a loaded machine).
  EXPECT_EQ(server.outcome(), "");
  const auto drained = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(drained, std::chrono::milliseconds(4950));
  EXPECT_LE(drained, std::chrono::milliseconds(7500));
  EXPECT_EQ(bodiesFailed.load(), 1);
  std::string uploadReply = readAll(uploading);
  EXPECT_EQ(uploadReply.find("HTTP/1.1 200"), std::string::npos) << uploadReply;
  EXPECT_LT(readAll(notReading).size(), kLargeAnswer);
  ::close(uploading);
  ::close(notReading);
}

}  // namespace
}  // namespace service
