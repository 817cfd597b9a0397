#include "database/deadline_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/driver_threads.h"
#include "database/read_ahead.h"

namespace database {
namespace {

// Nanoseconds in a millisecond: deadlines are counted in nanoseconds, the driver's timeouts in
// milliseconds.
constexpr std::int64_t kMs = 1000000;

// The result is the smaller of the two limits, where a driver value of -1 sets none. Time left
// rounds up: 333333 ns gives 1, since 0 would mean no wait at all, and 1000001 ns gives 2. With no
// time left the result is nullopt, which stays distinct from the driver's own 0.
TEST(BoundedTimeoutTest, TimeLeftCapsTheDriversTimeout) {
  const struct {
    const char* label;
    std::int32_t driver;
    std::int64_t leftNs;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"no driver limit", -1, 2500 * kMs, 2500},
      {"driver limit is shorter", 300, 2500 * kMs, 300},
      {"time left is shorter", 300000, 40 * kMs, 40},
      {"part of a millisecond rounds up", 300000, kMs / 3, 1},
      {"just over a millisecond", 300000, kMs + 1, 2},
      {"driver asks for no wait", 0, 40 * kMs, 0},
      {"deadline reached", 300000, 0, std::nullopt},
      {"deadline passed", -1, -5 * kMs, std::nullopt},
  };
  const std::int64_t now = 1000000 * kMs;
  for (const auto& c : cases) {
    EXPECT_EQ(boundedTimeout(c.driver, now + c.leftNs, now), c.expected) << c.label;
  }
}

// A stream from openDeadlineStream to a listening socket of the test, which plays the server;
// the test's thread plays the client's worker.
class DeadlineStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mongoc_init();
    // The handler is process-wide; an empty one keeps the driver's messages out of the test
    // output.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    // sin_port was left at zero, so bind chose a free port, which has to be read back before the
    // URI can name it.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    const std::string uriText = "mongodb://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    uri_ = mongoc_uri_new(uriText.c_str());
    const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri_);
    bson_error_t error;
    // The kernel completes the connection from the listen queue, so opening can finish before
    // accept is called on this same thread.
    stream_ = openDeadlineStream(uri_, host, &client_, &error);
    ASSERT_NE(stream_, nullptr) << error.message;
    server_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(server_, 0);
  }

  // Also runs when an ASSERT ended SetUp early, hence the checks. The stream goes before client_,
  // which it was given a pointer to.
  void TearDown() override {
    if (stream_) mongoc_stream_destroy(stream_);
    if (uri_) mongoc_uri_destroy(uri_);
    if (server_ >= 0) close(server_);
    if (listener_ >= 0) close(listener_);
  }

  // A negative value puts the deadline in the past.
  void setDeadlineIn(std::chrono::milliseconds fromNow) {
    client_.deadline.store(toStreamDeadline(std::chrono::steady_clock::now() + fromNow));
  }

  ssize_t write(const std::string& text) {
    mongoc_iovec_t iov;
    iov.iov_base = const_cast<char*>(text.data());
    iov.iov_len = text.size();
    return mongoc_stream_writev(stream_, &iov, 1, 10000);
  }

  ssize_t read(std::size_t bytes, std::int32_t timeoutMs = 10000, std::size_t minBytes = SIZE_MAX) {
    buffer_.assign(bytes, '\0');
    mongoc_iovec_t iov;
    iov.iov_base = buffer_.data();
    iov.iov_len = bytes;
    return mongoc_stream_readv(stream_, &iov, 1, std::min(bytes, minBytes), timeoutMs);
  }

  // What the server side has received: `expected` bytes, or whatever came within `waitMs`.
  std::string serverReceived(std::size_t expected, int waitMs) {
    std::string received;
    pollfd descriptor{server_, POLLIN, 0};
    // With `expected` 0 this reads until the line stays quiet for waitMs, which is how the tests
    // show that nothing was sent. The wait starts anew at each poll.
    while ((expected == 0 || received.size() < expected) && poll(&descriptor, 1, waitMs) > 0) {
      char chunk[256];
      const ssize_t n = recv(server_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
  }

  // The handshake: one request and its reply, which the deadline does not cut.
  void handshake() {
    ASSERT_EQ(write("hello"), 5);
    ASSERT_EQ(serverReceived(5, 1000), "hello");
    ASSERT_EQ(send(server_, "hi", 2, 0), 2);
    ASSERT_EQ(read(2), 2);
  }

  const DriverThreadScope driverThread_;
  ClientStreams client_;
  int port_ = 0;
  int listener_ = -1;
  int server_ = -1;
  mongoc_uri_t* uri_ = nullptr;
  mongoc_stream_t* stream_ = nullptr;
  std::string buffer_;
};

// Every open, write and read of a pooled connection on a thread that is not a driver
// thread is counted (the tests that drive the door fail on it); on a driver thread none is.
TEST_F(DeadlineStreamTest, UseOffTheDriverThreadsIsCounted) {
  const std::uint64_t before = driverCallsOffDriverThreads();
  handshake();  // a write and a read here, on the worker's stand-in
  EXPECT_EQ(driverCallsOffDriverThreads(), before);
  ASSERT_EQ(send(server_, "xyz", 3, 0), 3);
  const struct {
    const char* label;
    std::function<void()> use;
  } cases[] = {
      {"write", [&] { EXPECT_EQ(write("ab"), 2); }},
      {"read", [&] { EXPECT_EQ(read(1), 1); }},
      {"open",
       [&] {
         bson_error_t error;
         mongoc_stream_t* another =
             openDeadlineStream(uri_, mongoc_uri_get_hosts(uri_), &client_, &error);
         ASSERT_NE(another, nullptr) << error.message;
         mongoc_stream_destroy(another);
       }},
  };
  std::uint64_t expected = before;
  for (const auto& c : cases) {
    std::thread elsewhere(c.use);  // a thread with no mark, like a connection loop
    elsewhere.join();
    EXPECT_EQ(driverCallsOffDriverThreads(), ++expected) << c.label;
    c.use();  // the same on the driver thread
    EXPECT_EQ(driverCallsOffDriverThreads(), expected) << c.label;
  }
}

TEST_F(DeadlineStreamTest, HandshakeIsNotCutByThePassedDeadline) {
  setDeadlineIn(std::chrono::milliseconds(-1));
  handshake();
  EXPECT_FALSE(mongoc_stream_timed_out(stream_));
}

TEST_F(DeadlineStreamTest, NothingIsSentOnceTheDeadlineHasPassed) {
  setDeadlineIn(std::chrono::seconds(30));
  handshake();
  ASSERT_EQ(write("command-1"), 9);
  EXPECT_EQ(serverReceived(9, 1000), "command-1");

  setDeadlineIn(std::chrono::milliseconds(-1));
  EXPECT_EQ(write("command-2"), -1);
  EXPECT_TRUE(mongoc_stream_timed_out(stream_));  // a time-out, not a broken connection
  EXPECT_EQ(serverReceived(0, 200), "");
}

TEST_F(DeadlineStreamTest, ReadGivesUpAtTheDeadlineAsATimeOut) {
  setDeadlineIn(std::chrono::seconds(30));
  handshake();
  ASSERT_EQ(write("command"), 7);
  // Shortened only after the command has gone out, so it is the read that meets the deadline.
  setDeadlineIn(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(4, /*timeoutMs=*/60000), -1);  // the server never answers
  EXPECT_TRUE(mongoc_stream_timed_out(stream_));
  // Bounded by the deadline, not by the driver's minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(DeadlineStreamTest, WithoutADeadlineTheDriversTimeoutHolds) {
  handshake();
  ASSERT_EQ(write("command"), 7);
  EXPECT_EQ(read(4, /*timeoutMs=*/50), -1);
  EXPECT_TRUE(mongoc_stream_timed_out(stream_));
  // Only that read gave up: the stream is whole, and an answer that comes later is read.
  ASSERT_EQ(send(server_, "late", 4, 0), 4);
  EXPECT_EQ(read(4), 4);
  EXPECT_EQ(buffer_, "late");
}

TEST_F(DeadlineStreamTest, ConnectionIsReadyOnlyAfterItsHandshake) {
  setDeadlineIn(std::chrono::seconds(30));
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_FALSE(client_.hasReady(address));
  handshake();
  ASSERT_EQ(write("command"), 7);  // the first command ends the handshake
  EXPECT_TRUE(client_.hasReady(address));
  mongoc_stream_destroy(stream_);
  stream_ = nullptr;
  EXPECT_FALSE(client_.hasReady(address));
}

// The heap in use, in bytes; 0 where the allocator does not tell (as under AddressSanitizer).
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

bool heapIsMeasurable() {
  const std::size_t before = heapInUse();
  void* volatile probe = std::malloc(1 << 20);  // volatile: the compiler may not elide it
  std::memset(probe, 1, 1 << 20);
  const bool seen = heapInUse() >= before + (1 << 20);
  std::free(probe);
  return seen;
}

// The driver's buffered stream kept a buffer of the largest reply read (rounded up to a power
// of two, 4 MiB here) for as long as the connection lived.
TEST_F(DeadlineStreamTest, LargeReplyLeavesNoBufferBehind) {
  handshake();
  const std::size_t size = 3 * 1024 * 1024 + 17;
  std::string reply(size, '\0');
  for (std::size_t i = 0; i < size; ++i) reply[i] = static_cast<char>(i * 7 + i / 4096);
  reply += "next";
  buffer_.reserve(size);
  const std::size_t before = heapInUse();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = send(server_, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  ASSERT_EQ(read(4), 4);
  EXPECT_EQ(buffer_, reply.substr(0, 4));
  ASSERT_EQ(read(size - 4), static_cast<ssize_t>(size - 4));
  EXPECT_TRUE(buffer_ == reply.substr(4, size - 4));
  ASSERT_EQ(read(4), 4);
  EXPECT_EQ(buffer_, "next");
  sender.join();
  if (!heapIsMeasurable()) GTEST_SKIP() << "the allocator does not report the heap in use";
  EXPECT_LT(heapInUse(), before + 64 * 1024) << "held after the reply: " << heapInUse() - before;
}

// As with the driver's buffered stream, a read succeeds with every byte asked for or fails,
// whatever smaller minimum the caller gives.
TEST_F(DeadlineStreamTest, ReadTakesEveryByteAskedForOrFails) {
  handshake();
  ASSERT_EQ(send(server_, "0123456789", 10, 0), 10);
  EXPECT_EQ(read(100, /*timeoutMs=*/200, /*minBytes=*/5), -1);
  EXPECT_TRUE(mongoc_stream_timed_out(stream_));
}

// The read-ahead against a scripted peer: `data` is all that ever arrives; each receive call
// takes at least what it must and at most `burst` bytes beyond that (as much as it may when
// `burst` is SIZE_MAX).
struct ScriptedPeer {
  std::string data;
  std::size_t burst = SIZE_MAX;
  std::size_t sent = 0;
  int calls = 0;
  std::vector<std::pair<const void*, std::size_t>> destinations;  // per call: where, room

  ssize_t receive(mongoc_iovec_t* iov, std::size_t iovcnt, std::size_t minBytes, std::int32_t) {
    ++calls;
    std::size_t room = 0;
    for (std::size_t i = 0; i < iovcnt; ++i) room += iov[i].iov_len;
    destinations.emplace_back(iovcnt ? iov[0].iov_base : nullptr, room);
    if (data.size() - sent < minBytes) {
      errno = ETIMEDOUT;
      return -1;
    }
    std::size_t take = std::min({room, data.size() - sent, std::max(minBytes, burst)});
    const std::size_t taken = take;
    for (std::size_t i = 0; i < iovcnt && take > 0; ++i) {
      const std::size_t part = std::min(take, iov[i].iov_len);
      std::memcpy(iov[i].iov_base, data.data() + sent, part);
      sent += part;
      take -= part;
    }
    return static_cast<ssize_t>(taken);
  }

  ReadAhead::Receive receiver() {
    return [this](mongoc_iovec_t* iov, std::size_t n, std::size_t least, std::int32_t ms) {
      return receive(iov, n, least, ms);
    };
  }
};

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 31 + i / 251) % 26);
  return text;
}

TEST(ReadAheadTest, ReadsAcrossTheBuffersEdgeHandOutTheBytesInOrder) {
  constexpr std::size_t kCap = ReadAhead::kCapacity;
  const struct {
    const char* label;
    std::vector<std::vector<std::size_t>> reads;  // each read: the lengths of its iov entries
    std::size_t burst;
    int expectedCalls;  // -1: not checked
  } cases[] = {
      {"small reply, header then body", {{4}, {100}}, SIZE_MAX, 1},
      {"pipelined small replies", {{4}, {60}, {4}, {200}, {4}, {1}}, SIZE_MAX, 1},
      {"body fills the buffer exactly", {{4}, {kCap - 4}}, SIZE_MAX, 1},
      {"body one byte past the buffer", {{4}, {kCap - 3}}, SIZE_MAX, 2},
      {"large body", {{4}, {3 * 1024 * 1024}, {4}, {10}}, SIZE_MAX, 3},
      {"only the minimum arrives each time", {{4}, {kCap + 9}, {4}, {kCap - 4}, {4}}, 0, 5},
      {"a few bytes beyond the minimum", {{4}, {kCap - 2}, {3}, {kCap * 2}}, 7, -1},
      {"several entries across the edge", {{3, kCap, 0, 2}, {1, 1}, {kCap - 1, 5, kCap}}, 100, -1},
      {"empty reads", {{0}, {}, {4}, {0, 0}, {8}}, SIZE_MAX, 1},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (const auto& read : c.reads) {
      for (std::size_t length : read) total += length;
    }
    ScriptedPeer peer;
    peer.data = patterned(total);
    peer.burst = c.burst;
    ReadAhead reader;
    std::size_t offset = 0;
    for (const auto& read : c.reads) {
      std::vector<std::string> parts;
      std::vector<mongoc_iovec_t> iov;
      std::size_t length = 0;
      for (std::size_t part : read) parts.emplace_back(part, '\0');
      for (std::string& part : parts) {
        mongoc_iovec_t entry;
        entry.iov_base = part.data();
        entry.iov_len = part.size();
        iov.push_back(entry);
        length += part.size();
      }
      const std::size_t callsBefore = peer.destinations.size();
      ASSERT_EQ(reader.readv(iov.data(), iov.size(), 1000, peer.receiver()),
                static_cast<ssize_t>(length))
          << c.label;
      // Bytes land in the reader's own fixed buffer or in the caller's memory, nowhere else.
      for (std::size_t call = callsBefore; call < peer.destinations.size(); ++call) {
        const auto* where = static_cast<const char*>(peer.destinations[call].first);
        bool known = where >= reinterpret_cast<const char*>(&reader) &&
                     where < reinterpret_cast<const char*>(&reader + 1);
        for (const std::string& part : parts) {
          known = known || (where >= part.data() && where < part.data() + part.size());
        }
        EXPECT_TRUE(known) << c.label << ", receive call " << call;
      }
      std::string got;
      for (const std::string& part : parts) got += part;
      ASSERT_TRUE(got == peer.data.substr(offset, length)) << c.label << " at " << offset;
      offset += length;
    }
    EXPECT_EQ(reader.held(), 0u) << c.label;
    if (c.expectedCalls >= 0) EXPECT_EQ(peer.calls, c.expectedCalls) << c.label;
  }
}

TEST(ReadAheadTest, LargeReadGoesStraightIntoTheCallersMemory) {
  ScriptedPeer peer;
  peer.data = patterned(4 + 1024 * 1024);
  ReadAhead reader;
  std::string header(4, '\0');
  std::string body(1024 * 1024, '\0');
  mongoc_iovec_t iov{header.data(), header.size()};
  ASSERT_EQ(reader.readv(&iov, 1, 1000, peer.receiver()), 4);
  const std::size_t aheadOfBody = reader.held();
  ASSERT_EQ(aheadOfBody, ReadAhead::kCapacity - 4);  // read ahead: the start of the body
  iov = {body.data(), body.size()};
  ASSERT_EQ(reader.readv(&iov, 1, 1000, peer.receiver()), static_cast<ssize_t>(body.size()));
  EXPECT_TRUE(body == peer.data.substr(4));
  ASSERT_EQ(peer.destinations.size(), 2u);
  EXPECT_EQ(peer.destinations[1].first, body.data() + aheadOfBody);
  EXPECT_EQ(peer.destinations[1].second, body.size() - aheadOfBody);
}

TEST(ReadAheadTest, AFailedReadKeepsWhatWasHeldForTheNext) {
  for (const std::size_t size : {std::size_t{8}, ReadAhead::kCapacity * 3}) {
    ScriptedPeer peer;
    peer.data = "ABCDEFGH";
    ReadAhead reader;
    std::string into(4, '\0');
    mongoc_iovec_t iov{into.data(), into.size()};
    ASSERT_EQ(reader.readv(&iov, 1, 1000, peer.receiver()), 4);
    std::string large(size, '\0');  // more than will ever arrive
    iov = {large.data(), large.size()};
    errno = 0;
    EXPECT_EQ(reader.readv(&iov, 1, 1000, peer.receiver()), -1) << size;
    EXPECT_EQ(errno, ETIMEDOUT) << size;
    EXPECT_EQ(reader.held(), 4u) << size;
    iov = {into.data(), into.size()};
    ASSERT_EQ(reader.readv(&iov, 1, 1000, peer.receiver()), 4) << size;
    EXPECT_EQ(into, "EFGH") << size;
  }
}

TEST(ReadAheadTest, ConnectionEndingEarlyIsAFailure) {
  ReadAhead reader;
  const ReadAhead::Receive closed = [](mongoc_iovec_t*, std::size_t, std::size_t, std::int32_t) {
    return ssize_t{0};
  };
  for (const std::size_t size : {std::size_t{16}, ReadAhead::kCapacity + 1}) {
    std::string into(size, '\0');
    mongoc_iovec_t iov{into.data(), into.size()};
    errno = 0;
    EXPECT_EQ(reader.readv(&iov, 1, 1000, closed), -1) << size;
    EXPECT_EQ(errno, EIO) << size;
  }
}

}  // namespace
}  // namespace database
