// The connection loops over real sockets: answers that the client does not read at once are
// finished by the loop without holding up other clients; requests that wait off the loop (as a
// database step does) hold no thread, have no ceiling, and come back to their connection's
// loop; the server's threads are its loops and nothing else; how new connections are dealt
// out; a long body read in turns with the loop's other requests.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/processors.h"
#include "core/sanitizers.h"
#include "core/suspension.h"
#include "held_requests.h"
#include "service/connection_dealing.h"
#include "service/connection_loop.h"
#include "service/http_server.h"
#include "service/reactor_states.h"
#include "socket_client.h"

namespace service {
namespace {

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
    sendText(slow.back(),
             "GET /large HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n");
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

// The threads of this process, as the kernel lists them: the connection loops (by their
// names), and the others.
struct Threads {
  std::size_t loops = 0;
  std::size_t others = 0;
};
Threads processThreads() {
  Threads threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++(name.rfind("conn-loop-", 0) == 0 ? threads.loops : threads.others);
  }
  return threads;
}

#ifdef SERVICE_THREAD_SANITIZED
// ThreadSanitizer's runtime starts a thread of its own at some point.
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif

TEST(Dealing, FillsAFirstShareThenSpreadsEvenly) {
  struct Case {
    std::vector<int> held;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {{0}, 0},        // one loop takes everything
      {{0, 0, 0}, 1},  // the first connection goes to the second loop, not the acceptor
      {{0, 5, 0}, 1},  // ... and so do the first share's others
      {{0, 6, 0}, 2},  // then the next loop
      {{0, 6, 6}, 0},  // the accepting loop comes last
      {{5, 6, 6}, 0},  // every loop gets its first share
      {{6, 6, 6}, 1},  // 19 over 3: an even part of 7 each
      {{6, 7, 6}, 2},
      {{8, 8, 8}, 1},        // 25 over 3: an even part of 9 each
      {{3, 9, 9, 9}, 0},     // an even part of 8 reached by the accepting loop last
      {{30, 2, 30, 30}, 1},  // a loop whose clients left is filled again first
      {{12, 14, 14}, 0},     // the accepting loop, the only one below its even part
  };

  for (const Case& c : cases) {
    const std::size_t chosen =
        loopForNewConnection(c.held.size(), [&c](std::size_t i) { return c.held[i]; });
    EXPECT_EQ(chosen, c.expected) << ::testing::PrintToString(c.held);
  }
}

TEST(ReactorStates, AreTakenInARunAndLeaveNoDescriptorOpen) {
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  asio::io_context context(1);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  asio::posix::stream_descriptor first(context, pair[0]);  // the reactor opens its own here
  ::close(pair[1]);
  const auto before = openDescriptors();
  EXPECT_EQ(reserveReactorStates(context, 200), 200u);
  EXPECT_EQ(openDescriptors(), before);
  // A descriptor registered afterwards, on a state taken in the run, is served.
  first.close();
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  asio::posix::stream_descriptor end(context, pair[0]);
  bool readable = false;
  end.async_wait(asio::posix::descriptor_base::wait_read,
                 [&readable](const asio::error_code& error) { readable = !error; });
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(readable);
  ::close(pair[1]);
}

TEST(WaitingRequests, OtherConnectionsAreAnsweredWhileRequestsWaitOffTheLoop) {
  // Enough held requests that every loop holds some, past each loop's first share.
  const int kHeld = (kLoopFirstShare + 1) * core::usableProcessors();
  HeldRequests held;
  TestServer server(holdingHandler(held));
  const int kept = connectTo(server.port());
  std::string keptBuffered;
  sendText(kept, "GET /before HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(kept, keptBuffered)), "answer of /before");
  std::vector<int> busy;
  for (int i = 0; i < kHeld; ++i) busy.push_back(connectTo(server.port()));
  for (const int fd : busy) sendText(fd, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(held.waitUntilHeld(kHeld));
  EXPECT_TRUE(held.everyHoldHadAResumer());

  // A kept-alive connection and a new one are both answered while every request above waits.
  sendText(kept, "GET /during HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(kept, keptBuffered)), "answer of /during");
  EXPECT_EQ(bodyOf(exchange(server.port(), "GET /new HTTP/1.1\r\nHost: a\r\n\r\n")),
            "answer of /new");

  held.release();
  for (const int fd : busy) {
    std::string buffered;
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /held");
    ::close(fd);
  }
  ::close(kept);
}

TEST(WaitingRequests, HaveNoCeilingAndStartNoThread) {
  // Beyond any ceiling a pool of workers would have.
  constexpr int kHeld = 300;
  HeldRequests held;
  const std::size_t othersBefore = processThreads().others;
  TestServer server(holdingHandler(held));
  EXPECT_EQ(bodyOf(exchange(server.port(), "GET /first HTTP/1.1\r\nHost: a\r\n\r\n")),
            "answer of /first");
  // One thread per loop (some may still be starting), and the test's thread that runs serve().
  const auto loops = static_cast<std::size_t>(core::usableProcessors());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (processThreads().loops < loops && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const auto expectServing = [&] {
    const Threads now = processThreads();
    EXPECT_EQ(now.loops, loops);
    EXPECT_GE(now.others, othersBefore + 1);
    EXPECT_LE(now.others, othersBefore + 1 + kRuntimeThreads);
  };
  expectServing();
  std::vector<int> busy;
  for (int i = 0; i < kHeld; ++i) busy.push_back(connectTo(server.port()));
  for (const int fd : busy) sendText(fd, "GET /held HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(held.waitUntilHeld(kHeld));
  expectServing();

  held.release();
  for (const int fd : busy) {
    std::string buffered;
    EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /held");
    ::close(fd);
  }
  expectServing();
}

TEST(WaitingRequests, AConnectionIsServedOnOneThreadAlsoAfterAWaitOffTheLoop) {
  HeldRequests held;
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threadsOfConnection;
  TestServer server([&](ResponseWriter* w, Request* r) -> core::Task<> {
    const auto before = std::this_thread::get_id();
    if (r->path == "/held") co_await held.hold();
    {
      std::lock_guard lock(mutex);
      threadsOfConnection[r->remoteAddress].insert(before);
      threadsOfConnection[r->remoteAddress].insert(std::this_thread::get_id());
    }
    w->write("answer of " + r->path);
  });
  held.release();  // holds resume at once from here: on the loop, without a post
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(connectTo(server.port()));
  for (int round = 0; round < 3; ++round) {
    for (const int fd : clients) {
      sendText(fd, "GET /plain HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string buffered;
      EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /plain");
    }
  }
  ::close(clients.back());
  clients.pop_back();
  HeldRequests heldAgain;
  TestServer waiting([&](ResponseWriter* w, Request* r) -> core::Task<> {
    const auto before = std::this_thread::get_id();
    co_await heldAgain.hold();
    {
      std::lock_guard lock(mutex);
      threadsOfConnection["waiting " + r->remoteAddress].insert(before);
      threadsOfConnection["waiting " + r->remoteAddress].insert(std::this_thread::get_id());
    }
    w->write("answer of " + r->path);
  });
  const int fd = connectTo(waiting.port());
  sendText(fd, "GET /one HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(heldAgain.waitUntilHeld());
  heldAgain.release();  // from the test's thread, as a database thread resumes
  std::string buffered;
  EXPECT_EQ(bodyOf(readResponse(fd, buffered)), "answer of /one");
  ::close(fd);
  for (const int client : clients) ::close(client);
  std::lock_guard lock(mutex);
  EXPECT_EQ(threadsOfConnection.size(), 9u);
  for (const auto& [connection, threads] : threadsOfConnection) {
    EXPECT_EQ(threads.size(), 1u) << connection;
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << connection;
  }
}

// A body whose bytes are all there is still read in turns: a request of another connection of
// the same loop, ready at the same time, is served before the body has been read to its end.
TEST(BodyReading, ALongBodyTakesTurnsWithTheLoopsOtherRequests) {
  constexpr std::size_t kBody = 256 * 1024;
  HeldRequests held;
  std::atomic<bool> bodyRead{false};
  std::atomic<int> pingSawBodyRead{-1};
  TestServer server(
      [&](ResponseWriter* w, Request* r) -> core::Task<> {
        co_await held.hold();
        if (r->path == "/upload") {
          std::string body;
          const BodyRead read = co_await r->readBody(&body, kBody);
          bodyRead = read == BodyRead::Complete && body.size() == kBody;
          w->write("read");
          co_return;
        }
        pingSawBodyRead = bodyRead.load() ? 1 : 0;
        w->write("pong");
      },
      "127.0.0.1:0", kOneLoop);
  const int uploading = connectTo(server.port());
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
      std::string(kBody, 'b');
  std::thread sender([&] { sendText(uploading, upload); });
  ASSERT_TRUE(held.waitUntilHeld(1));
  const int pinging = connectTo(server.port());
  sendText(pinging, "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(held.waitUntilHeld(2));
  // The upload's handler goes on first, with as much of its body at hand as the sockets hold,
  // and the ping right behind it in the same turn of the loop.
  held.releaseInOneTurn();
  std::string buffered;
  EXPECT_EQ(bodyOf(readResponse(pinging, buffered)), "pong");
  std::string uploadBuffered;
  EXPECT_EQ(bodyOf(readResponse(uploading, uploadBuffered)), "read");
  sender.join();
  EXPECT_TRUE(bodyRead.load());
  EXPECT_EQ(pingSawBodyRead.load(), 0);
  ::close(uploading);
  ::close(pinging);
}

}  // namespace
}  // namespace service
