// The server layer over real sockets, inside the test process: framing, connection reuse,
// request bodies, the panic log line, accept retries and listening. (The layer's exact answers
// and refusals: answers_test.cpp.)
#include "service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sanitizers.h"
#include "socket_client.h"
#include "test_chain.h"

namespace service {

// Not inlined and not local, so that the stack trace can name it.
[[gnu::noinline]] void throwingFrame() { throw std::runtime_error("thrown deep down"); }

namespace {

// One row of the framing table: a raw request and what its response must look like on the wire.
// The two lists of head parts are plain substring searches, so a leading "\r\n" in a part ties it
// to the start of a header line.
struct FramingCase {
  const char* name;
  std::string request;
  // Passed to readResponse, which then stops at the blank line. A HEAD answer may state
  // "Content-Length: 100" with no bytes behind it, and waiting for them would end in a timeout
  // failure.
  bool head;
  std::vector<std::string> expectedHeadParts;   // each must appear in the head
  std::vector<std::string> forbiddenHeadParts;  // none may appear in the head
  // Counted raw, chunk framing included: a 2049-byte body sent as one chunk counts 5 + 2049 + 2 +
  // 5 = 2061.
  std::size_t bodyBytes;                        // bytes after the head
  bool closes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FramingCase. Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

// ServerTest gives each case its own running server, and WithParamInterface supplies the row
// through GetParam().
class Framing : public ServerTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, FollowsBodySizeStatusMethodAndVersion) {
  const FramingCase& c = GetParam();
  const int fd = connectTo(port());
  sendText(fd, c.request);
  std::string buffered;
  const std::string response = readResponse(fd, buffered, c.head);
  const std::size_t headEnd = response.find("\r\n\r\n") + 4;
  const std::string head = response.substr(0, headEnd);
  for (const std::string& part : c.expectedHeadParts)
    EXPECT_NE(head.find(part), std::string::npos) << part << " in " << head;
  for (const std::string& part : c.forbiddenHeadParts)
    EXPECT_EQ(head.find(part), std::string::npos) << part << " in " << head;
  // For HEAD and 204 answers readResponse itself ends at the head, so this count is 0 whatever
  // follows. Stray body bytes show up in the second request below instead.
  EXPECT_EQ(response.size() - headEnd, c.bodyBytes);
  if (c.closes) {
    EXPECT_TRUE(peerClosed(fd));
  } else {
    // Still open: a second request is answered on the same connection.
    sendText(fd, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    // Uses the same `buffered` as the first read. Bytes sent beyond the first response would stand
    // in front of this status line and make the comparison fail.
    EXPECT_EQ(readResponse(fd, buffered).substr(0, 15), "HTTP/1.1 200 OK");
  }
  ::close(fd);
}

// Each row's name becomes part of the test's name, so names must be unique and use only letters,
// digits and underscores. The /json query is the size of the whole body: 2048 gives two quotes,
// 2045 letters and a line feed. The 2048 and 2049 rows lie on either side of the switch from a
// stated length to chunking. Rows for HTTP/1.0 spell out their request line, since kGet11 brings
// its own version and Host header.
INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        FramingCase{"json_2048_has_length",
                    "GET /json?2048" + kGet11,
                    false,
                    {"\r\nContent-Length: 2048\r\n"},
                    {"Transfer-Encoding"},
                    2048,
                    false},
        // 2049 bytes: head, then "801\r\n" + 2049 bytes + "\r\n" + "0\r\n\r\n".
        FramingCase{"json_2049_is_chunked",
                    "GET /json?2049" + kGet11,
                    false,
                    {"\r\nTransfer-Encoding: chunked\r\n"},
                    {"Content-Length"},
                    5 + 2049 + 2 + 5,
                    false},
        FramingCase{"no_content_has_neither_length_nor_chunking",
                    "GET /nocontent" + kGet11,
                    false,
                    {"HTTP/1.1 204 No Content\r\n"},
                    {"Content-Length", "Transfer-Encoding"},
                    0,
                    false},
        FramingCase{"nothing_written_is_200_length_0",
                    "GET /nothing" + kGet11,
                    false,
                    {"HTTP/1.1 200 OK\r\n", "\r\nContent-Length: 0\r\n"},
                    {"\r\nContent-Type:"},
                    0,
                    false},
        FramingCase{"head_short_body_has_length",
                    "HEAD /json?100" + kGet11,
                    true,
                    {"\r\nContent-Length: 100\r\n"},
                    {},
                    0,
                    false},
        FramingCase{"head_long_body_has_neither_length_nor_chunking",
                    "HEAD /json?5000" + kGet11,
                    true,
                    {"HTTP/1.1 200 OK\r\n"},
                    {"Content-Length", "Transfer-Encoding"},
                    0,
                    false},
        FramingCase{"head_no_body_has_no_length",
                    "HEAD /nothing" + kGet11,
                    true,
                    {"HTTP/1.1 200 OK\r\n"},
                    {"Content-Length"},
                    0,
                    false},
        // Closing is HTTP/1.0's default: the close goes unannounced, a kept connection is
        // announced with "keep-alive".
        FramingCase{"http10_closes_unannounced",
                    "GET /json?10 HTTP/1.0\r\n\r\n",
                    false,
                    {"HTTP/1.1 200 OK\r\n"},
                    {"Connection:"},
                    10,
                    true},
        FramingCase{"http10_keep_alive",
                    "GET /json?10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    false,
                    {"\r\nConnection: keep-alive\r\n"},
                    {},
                    10,
                    false},
        FramingCase{"http10_client_close",
                    "GET /json?10 HTTP/1.0\r\nConnection: close\r\n\r\n",
                    false,
                    {"HTTP/1.1 200 OK\r\n"},
                    {"Connection:"},
                    10,
                    true},
        // No chunked coding to HTTP/1.0: the long body ends with the connection, unannounced.
        FramingCase{"http10_long_body_close_delimited",
                    "GET /json?3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    false,
                    {"HTTP/1.1 200 OK\r\n"},
                    {"Transfer-Encoding", "Connection:"},
                    3000,
                    true},
        FramingCase{"http10_asterisk_closes_unannounced",
                    "GET * HTTP/1.0\r\n\r\n",
                    false,
                    {"HTTP/1.1 400 Bad Request\r\n"},
                    {"Connection:"},
                    0,
                    true},
        // The handler's own "close" is said whatever the version.
        FramingCase{"http10_expectation_failed_says_close",
                    "GET /json?10 HTTP/1.0\r\nExpect: x\r\n\r\n",
                    false,
                    {"\r\nConnection: close\r\n"},
                    {},
                    0,
                    true},
        // An answer that closes is sent at once: the body it will not use is not waited for.
        FramingCase{"expectation_failed_does_not_wait_for_the_body",
                    "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 10\r\n\r\n",
                    false,
                    {"HTTP/1.1 417 Expectation Failed\r\n", "\r\nConnection: close\r\n"},
                    {},
                    0,
                    true},
        FramingCase{"client_close",
                    "GET /json?10 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                    false,
                    {"\r\nConnection: close\r\n"},
                    {},
                    10,
                    true},
        FramingCase{"content_type_guessed",
                    "GET /ignore" + kGet11,
                    false,
                    {"\r\nContent-Type: text/plain; charset=utf-8\r\n"},
                    {},
                    7,
                    false},
        FramingCase{"headers_frozen_at_status",
                    "GET /late" + kGet11,
                    false,
                    {"\r\nX-Before: 1\r\n"},
                    {"X-After"},
                    0,
                    false}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// The query 2049 makes 2046 letters, two quotes and a line feed, which is 801 in hexadecimal.
// readResponse leaves the chunk framing in place, so the size line, the line end after the data
// and the closing zero chunk are all compared.
TEST_F(ServerTest, ChunkedBodyCarriesTheWholeJSON) {
  const std::string response = exchange(port(), "GET /json?2049" + kGet11);
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "801\r\n\"" + std::string(2046, 'x') + "\"\n\r\n0\r\n\r\n");
}

// All four requests leave in one send, the second with a body. The server must take exactly 3
// bytes for that body, or the third request would be parsed from the wrong place. Sizes 5 and 6
// give two and three letters, so the answers can be told apart and their order checked.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  const int fd = connectTo(port());
  sendText(fd, "GET /json?5" + kGet11 +
                   "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
                   "GET /missing" + kGet11 +
                   "GET /json?6 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Must be shared by all the reads: one receive can bring several responses, and readResponse
  // removes only the first and keeps the rest here for the next call.
  std::string buffered;
  EXPECT_NE(readResponse(fd, buffered).find("\r\n\r\n\"xx\"\n"), std::string::npos);
  EXPECT_NE(readResponse(fd, buffered).find("\r\n\r\n[abc]"), std::string::npos);
  EXPECT_NE(readResponse(fd, buffered).find("Product not found\n"), std::string::npos);
  EXPECT_NE(readResponse(fd, buffered).find("\r\n\r\n\"xxx\"\n"), std::string::npos);
  EXPECT_TRUE(peerClosed(fd));
  ::close(fd);
}

// Each case gets a connection of its own and goes to /echo, which answers with the body in
// brackets, "too large" when the limit is passed, or "failed" for any other incomplete read. The
// limit is 1048576 bytes unless the query gives another.
TEST_F(ServerTest, RequestBodies) {
  // The first case has a chunk extension and a trailer, neither of which may reach the body. In
  // the second the chunk announces 3 bytes but "abcd" follows, so no line end stands where it
  // must. The size 100000 is hexadecimal for 1048576: alone it equals the limit, and only with the
  // 3 bytes already read does it go over.
  const struct {
    std::string request;
    std::string bodyOrError;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
       "[abcde]"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       "failed\n"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n", "too large\n"},
      // A chunk size alone over the cap is refused without waiting for its data.
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n",
       "too large\n"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n100000\r\n",
       "too large\n"},
      // A chunked body of exactly the limit is read, whether one chunk or the last one reaches
      // it; one byte more is refused, announced by a size line or not.
      {"POST /echo?5 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "[abcde]"},
      {"POST /echo?5 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "[abcde]"},
      {"POST /echo?5 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       "too large\n"},
      {"POST /echo?5 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n",
       "too large\n"},
      {"POST /echo?5 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde", "[abcde]"},
      {"POST /echo?5 HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabcdef", "too large\n"},
      {"POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nok", "[ok]"},
  };
  for (const auto& c : cases) {
    const std::string response = exchange(port(), c.request);
    const std::size_t headEnd = response.find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string::npos) << c.request;
    // EXPECT_NE lets the test go on after a failure. Without this guard npos + 4 would wrap round
    // to 3, and substr would throw on an empty response, ending the loop before the remaining
    // cases.
    if (headEnd != std::string::npos) {
      EXPECT_EQ(response.substr(headEnd + 4), c.bodyOrError) << c.request;
    }
  }
}

// /lateread writes 3000 bytes before it reads, which starts the answer and drops the 3 body bytes.
// The later read must report a failure, not an empty or complete body. "|failed" is 7 bytes long
// and arrives as a chunk of its own, after the line end of the 3000-byte chunk.
TEST_F(ServerTest, BodyDroppedWhenTheAnswerStartedCannotBeReadLater) {
  const std::string response =
      exchange(port(), "POST /lateread HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(response.find("\r\n7\r\n|failed\r\n0\r\n\r\n"), std::string::npos) << response;
}

// "zz" is not a hexadecimal size, so the end of that body cannot be found. The second request
// declares 2000000 bytes against a limit of 1048576 and sends none of them. Neither connection has
// a known place where a next request could begin, so the answer must announce the close and the
// close must follow.
TEST_F(ServerTest, BrokenOrOversizedBodiesCloseTheConnection) {
  for (const std::string request :
       {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n"}) {
    const int fd = connectTo(port());
    sendText(fd, request);
    std::string buffered;
    EXPECT_NE(readResponse(fd, buffered).find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(peerClosed(fd));
    ::close(fd);
  }
}

TEST_F(ServerTest, ContinueIsSentOnTheFirstBodyReadOnly) {
  const int fd = connectTo(port());
  // Only the head is sent. The two body bytes are held back until the interim answer has come, as
  // a client that expects "100 Continue" does.
  sendText(fd,
           "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string buffered;
  while (buffered.find("\r\n\r\n") == std::string::npos && fill(fd, buffered)) {
  }
  // The whole buffer is compared, so no part of the final answer may have come along before the
  // body was sent.
  EXPECT_EQ(buffered, "HTTP/1.1 100 Continue\r\n\r\n");
  // readResponse takes any status below 200 as a finished response without a body. Left in the
  // buffer, the interim answer would be returned in place of the real one.
  buffered.clear();
  sendText(fd, "hi");
  EXPECT_NE(readResponse(fd, buffered).find("\r\n\r\n[hi]"), std::string::npos);
  // A handler that never reads: no "100 Continue", and the connection is not reused, since
  // the client still holds the body.
  sendText(fd,
           "POST /ignore HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // An unwanted "100 Continue" would come first and be returned here as the response, so the check
  // for 200 also proves that none was sent.
  const std::string response = readResponse(fd, buffered);
  EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(peerClosed(fd));
  ::close(fd);
}

// The limit is 256 * 1024 = 262144 bytes. A body of exactly that size is dropped and the
// connection kept, which the request sent right behind it shows: /json?4 must answer with a single
// letter in quotes.
TEST_F(ServerTest, UnreadBodyIsDiscardedUpToALimit) {
  const int fd = connectTo(port());
  const std::string small(256 * 1024, 's');
  sendText(fd, "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                   std::to_string(small.size()) + "\r\n\r\n" + small + "GET /json?4" + kGet11);
  std::string buffered;
  EXPECT_EQ(readResponse(fd, buffered).find("Connection: close"), std::string::npos);
  EXPECT_NE(readResponse(fd, buffered).find("\r\n\r\n\"x\"\n"), std::string::npos);
  // One byte more than the limit: answered, then closed instead of read.
  std::thread sender([fd] {
    // Sent from a second thread because the server stops reading this body. A blocking send could
    // fill the socket buffers and stall, and the answer would then never be read. When the server
    // closes, send fails and sendText returns, so the thread ends.
    sendText(fd, "POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 262145\r\n\r\n" +
                     std::string(262145, 'b'));
  });
  EXPECT_NE(readResponse(fd, buffered).find("\r\nConnection: close\r\n"), std::string::npos);
  // A reset counts as closed too, which matters here because the server may close while part of
  // the body is still unread.
  EXPECT_TRUE(peerClosed(fd));
  // Joined before the descriptor is closed, since the sender may still be using it and its number
  // could be given out again.
  sender.join();
  ::close(fd);
}

// A long answer's head goes out while the handler runs, with the connection's fate as known
// when the request began: a body held back for "100 Continue", or one too long to drop, made
// it "close". The body read since must not reopen it: the client was told the connection ends.
TEST_F(ServerTest, AnswerHeadSentEarlyWithCloseEndsTheConnection) {
  struct EarlyHeadCase {
    const char* name;
    // Left without its Content-Length line and the closing blank line. The loop adds both from the
    // size of the body.
    std::string head;
    std::string body;
    bool awaitsContinue;
  };
  // Long enough for a chunked answer, whose head goes out early, yet far below the discard limit,
  // so only the held-back body can be the reason for the close.
  const std::string held(3000, 'h');
  // 307200 bytes: over the discard limit of 262144, but under the 1 MiB that /echo accepts, so the
  // handler still reads all of it.
  const std::string overDiscardLimit(300 * 1024, 'l');
  for (const EarlyHeadCase& c : {
           EarlyHeadCase{"continue", "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n",
                         held, true},
           EarlyHeadCase{"over_discard_limit", "POST /echo HTTP/1.1\r\nHost: a\r\n",
                         overDiscardLimit, false},
       }) {
    const int fd = connectTo(port());
    sendText(fd, c.head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n");
    std::string buffered;
    if (c.awaitsContinue) {
      while (buffered.find("\r\n\r\n") == std::string::npos && fill(fd, buffered)) {
      }
      EXPECT_EQ(buffered, "HTTP/1.1 100 Continue\r\n\r\n") << c.name;
      buffered.clear();
    }
    // Needs no second thread, unlike a body the server refuses to read: /echo reads to the end
    // before it writes, so this send keeps moving.
    sendText(fd, c.body);
    const std::string response = readResponse(fd, buffered);
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 4);
    EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << c.name;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << head;
    // /echo passes brackets and body in a single write, and the search expects them unbroken, so
    // the answer must not be split over several chunks.
    EXPECT_NE(response.find("[" + c.body + "]"), std::string::npos) << c.name;
    EXPECT_TRUE(peerClosed(fd)) << c.name;
    ::close(fd);
  }
}

TEST_F(ServerTest, IdleConnectionStaysOpen) {
  const int fd = connectTo(port());
  // Nothing is sent before the pause, so the connection is idle from its very start, not between
  // two requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sendText(fd, "GET /nothing" + kGet11);
  std::string buffered;
  EXPECT_EQ(readResponse(fd, buffered).substr(0, 15), "HTTP/1.1 200 OK");
  ::close(fd);
}

// Runs `body` with standard error going to a file, and gives what was written there.
template <class Body>
std::string capturingStandardError(Body body) {
  // A writable array, because mkstemp replaces the X characters in place. The finished name is
  // needed again to read the file and to remove it.
  char path[] = "/tmp/service-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  // Keeps the original standard error reachable so that it can be put back. The redirection acts
  // on the descriptor of the whole process, so what the server's threads log goes to the file as
  // well.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  // Only what is written before this returns is sure to be captured, so the callable has to wait
  // for the events whose log lines it wants.
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  // Opened anew by name to read from the beginning: the offset of `file` stands at the end of what
  // was written.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

// Covers both kinds of throw: an exception derived from std::exception, whose text is logged, and
// a plain int, which has no text and is logged as "unknown exception". /throw writes before it
// throws, and that output must be dropped with the connection.
TEST(ServerPanic, IsLoggedWithTheThrowerAndOnlyThatConnectionCloses) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") {
      w.write("partial");
      throwingFrame();
    }
    if (r.path == "/int") throw 7;
    w.write("fine");
  });
  // Connected before anything is thrown and used only at the end, to show that a failure on one
  // connection leaves an already open one working.
  const int other = connectTo(server.port());
  std::string client;
  const std::string log = capturingStandardError([&] {
    const int fd = connectTo(server.port());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // The client's own end of the connection is the peer address the server sees. The log line
    // must name exactly this address and port.
    client = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    sendText(fd, "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
    // Nothing of the failed answer reaches the client.
    EXPECT_EQ(readAll(fd), "");
    ::close(fd);
    // An empty result means the connection closed without a byte: readResponse then returns what
    // it has, which is nothing.
    EXPECT_EQ(exchange(server.port(), "GET /int HTTP/1.1\r\nHost: a\r\n\r\n"), "");
  });
  EXPECT_NE(log.find(" http: panic serving " + client + ": thrown deep down\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("throwingFrame"), std::string::npos) << log;
  EXPECT_NE(log.find(": unknown exception\n"), std::string::npos) << log;
  // The other connection and the server go on.
  sendText(other, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string buffered;
  EXPECT_NE(readResponse(other, buffered).find("\r\n\r\nfine"), std::string::npos);
  ::close(other);
}

// The argument counts failures in a row from 1, and the delay is 5 ms doubled n - 1 times, up to a
// cap. The eighth is 5 * 128 = 640 ms; the ninth would be 1280 ms and is held at one second.
TEST(AcceptRetry, DelaysDoubleFrom5msTo1s) {
  const char* expected[] = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                            "160ms", "320ms", "640ms", "1s",   "1s"};
  for (int n = 1; n <= 10; ++n)
    EXPECT_EQ(formatDelay(acceptRetryDelayMilliseconds(n)), expected[n - 1]);
}

TEST(AcceptRetryDeathTest, OutOfDescriptorsIsLoggedAndRetried) {
#if defined(SERVICE_ADDRESS_SANITIZED) || defined(SERVICE_THREAD_SANITIZED)
  // The sanitizer runtimes open descriptors of their own while checking, and fail without.
  GTEST_SKIP() << "runs in the build without sanitizers";
#endif
  // The threadsafe style runs the test program afresh for the child instead of going on from a
  // bare fork, which would carry over locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process of the death test, so the lowered descriptor limit and the
  // redirected standard error do not touch other tests. Exit code 4 means that the setup failed, 3
  // that the sequence ran to its end.
  const auto exhaustDescriptors = [] {
    // The server's log goes to a pipe, read here until the third retry shows, then passed on.
    int log[2];
    if (::pipe(log) != 0) std::_Exit(4);
    const int standardError = ::dup(STDERR_FILENO);
    ::dup2(log[1], STDERR_FILENO);
    Server server([](ResponseWriter& w, Request&) { w.write("up"); });
    if (!server.listen("127.0.0.1:0").empty()) std::_Exit(4);
    // Detached because serve() is not expected to return here. The process ends with _Exit while
    // this thread is still running.
    std::thread([&server] { server.serve(); }).detach();
    // An answer shows the server is serving, with whatever descriptors it keeps open.
    if (exchange(server.port(), "GET / HTTP/1.0\r\n\r\n").find("\r\n\r\nup") == std::string::npos)
      std::_Exit(4);
    // Created before the limit drops, as no socket could be opened afterwards. Connecting it later
    // needs no new descriptor in this process.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // No descriptor left for accept to give.
    const int highest = ::fcntl(client, F_DUPFD, 0);
    // F_DUPFD gave the lowest free number, so every number below it is in use, and the limit is
    // one more than the highest number allowed. If 0 to 11 are taken, the duplicate is 12, and a
    // limit of 12 leaves nothing to give out.
    rlimit limit{static_cast<rlim_t>(highest), static_cast<rlim_t>(highest)};
    ::close(highest);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The connection can be made although accept fails: the kernel completes it and queues it on
    // the listening socket, where it stays pending and makes each retry fail again.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::string logged;
    pollfd readable{log[0], POLLIN, 0};
    while (logged.find("retrying in 20ms\n") == std::string::npos &&
           ::poll(&readable, 1, 30000) > 0) {
      char chunk[4096];
      const ssize_t n = ::read(log[0], chunk, sizeof chunk);
      if (n <= 0) break;
      // Collected over several reads, since a pipe keeps no message boundaries and a log line may
      // arrive in pieces.
      logged.append(chunk, static_cast<std::size_t>(n));
    }
    if (::write(standardError, logged.data(), logged.size()) < 0) std::_Exit(4);
    // Leaves without running destructors, which would destroy the server under the detached
    // thread. If the wait above timed out, the code is still 3, and the missing retry lines fail
    // the match instead.
    std::_Exit(3);
  };
  // Both the exit code and the pattern must hold. The pattern asks for the 5, 10 and 20 ms delays
  // in this order and leaves the port open, as the system picks it.
  EXPECT_EXIT(exhaustDescriptors(), ::testing::ExitedWithCode(3),
              "http: Accept error: accept tcp 127.0.0.1:[0-9]+: accept4: Too many open files; "
              "retrying in 5ms\n"
              ".*retrying in 10ms\n.*retrying in 20ms\n");
}

// The first server never serves; listening alone holds the port. Port 0 lets the system choose a
// free one, and port() tells which, so the second server asks for an address known to be taken.
TEST(Listen, TakenPortGivesTheBindFailure) {
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_EQ(first.listen("127.0.0.1:0"), "");
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  Server second([](ResponseWriter&, Request&) {});
  EXPECT_EQ(second.listen(address), "listen tcp " + address + ": bind: Address already in use");
}

// An address without a host listens on all of them. The handler echoes the peer's address, so an
// IPv4 client must appear in plain dotted form, not as an IPv6-mapped address, and an IPv6 client
// in brackets.
TEST(Listen, EveryAddressTakesIPv4AndIPv6) {
  TestServer server([](ResponseWriter& w, Request& r) { w.write(r.remoteAddress); }, ":0");
  EXPECT_NE(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n").find("\r\n\r\n127.0.0.1:"),
            std::string::npos);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin6_addr = in6addr_loopback;
  // A failure here is put down to a machine without IPv6 loopback and skips the rest. The IPv4
  // half has been checked by then.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  sendText(fd, "GET / HTTP/1.0\r\n\r\n");
  // readAll returns only at the close, which an HTTP/1.0 request without keep-alive brings about.
  EXPECT_NE(readAll(fd).find("\r\n\r\n[::1]:"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace service
