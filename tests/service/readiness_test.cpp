// The readiness loop over real sockets: answers that the client does not read at once are
// finished by the loop without holding up other clients, blocked handlers and the ceiling of
// workers, handlers that keep every processor busy, and the graceful stop.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/http_server.h"
#include "service/readiness_workers.h"
#include "socket_client.h"

namespace service {
namespace {

// Far more than the socket buffers of a client that reads nothing hold.
constexpr std::size_t kLargeAnswer = 8 * 1024 * 1024;

std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// The chunked body of a response, decoded (well-formed input assumed).
std::string unchunked(std::string body) {
  std::string out;
  for (;;) {
    const std::size_t lineEnd = body.find("\r\n");
    const std::size_t size = std::stoul(body.substr(0, lineEnd), nullptr, 16);
    if (size == 0) return out;
    out.append(body, lineEnd + 2, size);
    body.erase(0, lineEnd + 2 + size + 2);
  }
}

TEST(SlowReaders, UnreadAnswersWaitInTheLoopAndOthersAreServed) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.write(r.path == "/large" ? std::string(kLargeAnswer, 'L') : std::string("small"));
  });
  // Clients that send a request for a large answer, and a second one behind it, then read
  // nothing for now.
  std::vector<int> slow;
  for (int i = 0; i < 5; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int smallBuffer = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
    slow.push_back(connectTo(server.port(), fd));
    sendText(slow.back(), "GET /large HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bodyOf(exchange(server.port(), "GET /small HTTP/1.1\r\nHost: a\r\n\r\n")), "small");
  }
  // Each slow client then gets its whole answer and the one behind it, in order.
  for (const int fd : slow) {
    std::string buffered;
    const std::string large = unchunked(bodyOf(readResponse(fd, buffered)));
    EXPECT_EQ(large.size(), kLargeAnswer);
    EXPECT_EQ(large.find_first_not_of('L'), std::string::npos);
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "small");
    ::close(fd);
  }
}

// A handler that holds its requests until the test lets them go.
class HeldRequest {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // False when fewer than `count` requests are held after `wait` (by default a generous one).
  bool waitUntilHeld(int count = 1, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return entered_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

bool connectionRefused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

TEST(BlockedHandlers, OtherConnectionsAreAnsweredWhileHandlersWait) {
  // More held requests than the workers kept when quiet, sent at once so that several arrive
  // in one readiness batch behind a request that blocks.
  constexpr int kHeld = 6;
  HeldRequest held;
  TestServer server([&held](ResponseWriter& w, Request& r) {
    if (r.path == "/held") held.hold();
    w.write("answer of " + r.path);
  });
  const int kept = connectTo(server.port());
  std::string keptBuffered;
  sendText(kept, "GET /before HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(kept, keptBuffered)), "answer of /before");
  std::vector<int> busy;
  for (int i = 0; i < kHeld; ++i) busy.push_back(connectTo(server.port()));
  for (const int fd : busy) sendText(fd, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(held.waitUntilHeld(kHeld));

  // A kept-alive connection and a new one are both answered while every handler above waits.
  sendText(kept, "GET /during HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(kept, keptBuffered)), "answer of /during");
  EXPECT_EQ(bodyOf(exchange(server.port(), "GET /new HTTP/1.1\r\nHost: a\r\n\r\n")), "answer of /new");

  held.release();
  for (const int fd : busy) {
    std::string buffered;
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /held");
    ::close(fd);
  }
  ::close(kept);
}

TEST(BlockedHandlers, WorkersStopAtTheirCeilingAndRequestsBeyondItAreServedAfter) {
  constexpr int kHeld = kWorkerCeiling + 20;
  HeldRequest held;
  TestServer server([&held](ResponseWriter& w, Request& r) {
    held.hold();
    w.write("answer of " + r.path);
  });
  std::vector<int> busy;
  for (int i = 0; i < kHeld; ++i) busy.push_back(connectTo(server.port()));
  for (const int fd : busy) sendText(fd, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(held.waitUntilHeld(kWorkerCeiling));
  // The monitor looks every millisecond: without a ceiling, a thousand looks at requests that
  // wait behind held handlers would have started workers for them.
  EXPECT_FALSE(held.waitUntilHeld(kWorkerCeiling + 1, std::chrono::seconds(1)));

  held.release();
  for (const int fd : busy) {
    std::string buffered;
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /held");
    ::close(fd);
  }
}

// The threads of this process, as the kernel lists them.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(BusyHandlers, NoWorkerIsStartedWhileHandlersFillEveryProcessor) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int processors = CPU_COUNT(&set);
  std::atomic<bool> stopSpinning{false};
  std::atomic<int> spinning{0};
  std::mutex idsMutex;
  std::set<std::thread::id> handlerThreads;
  TestServer server([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(idsMutex);
      handlerThreads.insert(std::this_thread::get_id());
    }
    if (r.path == "/spin") {
      // Runs without sleeping, as a handler that computes does, until the test lets it go.
      ++spinning;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stopSpinning && std::chrono::steady_clock::now() < limit) {
      }
    }
    w.write("answer of " + r.path);
  });
  std::vector<int> spinners;
  for (int i = 0; i < processors; ++i) {
    spinners.push_back(connectTo(server.port()));
    sendText(spinners.back(), "GET /spin HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (spinning < processors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(spinning, processors);
  // Requests that arrive meanwhile wait for a processor however many threads serve them: the
  // monitor's looks find no progress for 300 of them, yet start no thread. (While the spinners
  // were still arriving, processors were free and a worker more than they needed may have been
  // started; that one may serve the requests below, so the process's threads are counted.)
  const std::size_t threadsWhenFilled = processThreads();
  std::vector<int> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(connectTo(server.port()));
    sendText(waiting.back(), "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(processThreads(), threadsWhenFilled);
  stopSpinning = true;
  for (const int fd : spinners) {
    std::string buffered;
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /spin");
    ::close(fd);
  }
  for (const int fd : waiting) {
    std::string buffered;
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /quick");
    ::close(fd);
  }
  std::lock_guard lock(idsMutex);
  EXPECT_LE(handlerThreads.size(), static_cast<std::size_t>(std::max(processors, kWorkerFloor)) + 1);
}

TEST(GracefulStop, FinishesRequestsInFlightAndClosesIdleConnections) {
  HeldRequest held;
  TestServer server([&held](ResponseWriter& w, Request& r) {
    if (r.path == "/held") held.hold();
    w.write("answer of " + r.path);
  });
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
  EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").substr(0, 15),
            "HTTP/1.1 200 OK");
  server.stop();
  EXPECT_EQ(server.outcome(), "");
}

}  // namespace
}  // namespace service
