/*
 * Checks how a deadline shortens the driver's socket waits, first as arithmetic on boundedTimeout,
 * then over a real loopback connection. One thread holds both ends of that connection, so whatever
 * one end reads must already have been sent by the other. The deadline sits in client_, and moving
 * it after the stream is open changes the calls that follow. Most stream tests exchange a
 * handshake first, because the stream treats that opening exchange differently from later
 * commands.
 */
#include "database/deadline_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

// A stream from openDeadlineStream to a listening socket of the test, which plays the server.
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

  // Passing `bytes` as the minimum too makes the driver wait for the full amount instead of
  // returning a partial read.
  ssize_t read(std::size_t bytes, std::int32_t timeoutMs = 10000) {
    buffer_.assign(bytes, '\0');
    mongoc_iovec_t iov;
    iov.iov_base = buffer_.data();
    iov.iov_len = bytes;
    return mongoc_stream_readv(stream_, &iov, 1, bytes, timeoutMs);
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

  ClientStreams client_;
  int port_ = 0;
  int listener_ = -1;
  int server_ = -1;
  mongoc_uri_t* uri_ = nullptr;
  mongoc_stream_t* stream_ = nullptr;
  std::string buffer_;
};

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

// A connection opened while the driver runs on the caller's own thread: nobody else could
// answer by the deadline, so the handshake obeys it too.
class CallersThreadStreamTest : public DeadlineStreamTest {
 protected:
  // The constructor runs before SetUp, so the flag is already set when the stream is opened.
  CallersThreadStreamTest() { client_.openingBounded = true; }
};

TEST_F(CallersThreadStreamTest, HandshakeStopsAtThePassedDeadline) {
  setDeadlineIn(std::chrono::milliseconds(-1));
  EXPECT_EQ(write("hello"), -1);
  EXPECT_TRUE(mongoc_stream_timed_out(stream_));
  EXPECT_EQ(serverReceived(0, 200), "");
}

// The stream cannot tell that the handshake is over until the next write begins, so the address
// becomes ready with the first command and stops being ready when the stream is destroyed.
TEST_F(CallersThreadStreamTest, ConnectionIsReadyOnlyAfterItsHandshake) {
  setDeadlineIn(std::chrono::seconds(30));
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_FALSE(client_.hasReady(address));
  handshake();
  ASSERT_EQ(write("command"), 7);  // the first command ends the handshake
  EXPECT_TRUE(client_.hasReady(address));
  mongoc_stream_destroy(stream_);
  // Keeps TearDown from destroying the stream a second time.
  stream_ = nullptr;
  EXPECT_FALSE(client_.hasReady(address));
}

}  // namespace
}  // namespace database
