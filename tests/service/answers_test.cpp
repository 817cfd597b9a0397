// The layer's own answers over real sockets, byte for byte: the handlers' error form, 404,
// pre-flights, redirects, 417, and the refusals of a head, after which the connection closes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "refusal_answers.h"
#include "service/request_head.h"
#include "socket_client.h"
#include "test_chain.h"

namespace service {
namespace {

// Requests in, bytes out: the layer's own answers and the handlers' error form, whole.
struct ExactCase {
  const char* name;
  std::string request;
  std::string answer;  // with the Date value replaced by "D"
  bool headRequest = false;
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

class ExactAnswer : public ServerTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(ExactAnswer, IsWrittenByteForByte) {
  const ExactCase& c = GetParam();
  const int fd = connectTo(port());
  sendText(fd, c.request);
  std::string buffered;
  EXPECT_EQ(withoutDate(readResponse(fd, buffered, c.headRequest)), c.answer);
  // An answer that says "close" is the last one on its connection.
  if (c.answer.find("\r\nConnection: close\r\n") != std::string::npos) {
    EXPECT_TRUE(peerClosed(fd));
  }
  ::close(fd);
}

const std::string kTextHeaders =
    "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ExactAnswer,
    ::testing::Values(
        ExactCase{"handler_error", "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 404 Not Found\r\n" + kCors + kTextHeaders +
                      "Date: D\r\nContent-Length: 18\r\n\r\nProduct not found\n"},
        // Routes match case-sensitively.
        ExactCase{"no_route", "GET /Create HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 404 Not Found\r\n" + kCors + kTextHeaders +
                      "Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
        // The pre-flight's body is dropped, and the path is never cleaned for it.
        ExactCase{"preflight",
                  "OPTIONS //anything HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
                  "HTTP/1.1 200 OK\r\n" + kCors + "Date: D\r\nContent-Length: 0\r\n\r\n"},
        ExactCase{"options_asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        ExactCase{"get_asterisk", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n" + kCors +
                      "Date: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        ExactCase{"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                  "HTTP/1.1 400 Bad Request\r\n" + kCors +
                      "Date: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        ExactCase{"redirect_of_double_slash", "GET //json?collection=a HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 301 Moved Permanently\r\n" + kCors +
                      "Location: /json?collection=a\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Date: D\r\nContent-Length: 53\r\n\r\n<a href=\"/json?collection=a\">Moved "
                      "Permanently</a>.\n\n"},
        ExactCase{
            "redirect_of_head", "HEAD //json HTTP/1.1\r\nHost: a\r\n\r\n",
            "HTTP/1.1 301 Moved Permanently\r\n" + kCors +
                "Location: /json\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n\r\n",
            true},
        ExactCase{"redirect_of_post_has_no_body", "POST /a/../json HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 301 Moved Permanently\r\n" + kCors +
                      "Location: /json\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        ExactCase{"expectation_other_than_continue",
                  "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nhi",
                  "HTTP/1.1 417 Expectation Failed\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
                  "close\r\n\r\n"}));

TEST_F(ServerTest, HeadLimitCountsRequestLineAndFieldsTogether) {
  // A head of exactly kHeadReadLimit bytes is served; one byte more is refused.
  const std::string start = "GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Fill: ";
  for (const std::size_t size : {kHeadReadLimit, kHeadReadLimit + 1}) {
    const std::string request = start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(request.size(), size);
    const int fd = connectTo(port());
    std::thread sender([fd, &request] { sendText(fd, request); });
    const std::string response = readAll(fd);
    sender.join();
    ::close(fd);
    if (size == kHeadReadLimit) {
      EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(response, kHeadTooLargeAnswer);
    }
  }
}

TEST_F(ServerTest, RefusalsAreWrittenAndTheConnectionClosed) {
  for (const RefusalCase& c : kRefusalCases) {
    const int fd = connectTo(port());
    // Input after the refusal is drained, so the client reads the answer, not a reset.
    sendText(fd, c.request + std::string(100000, 'z'));
    EXPECT_EQ(readAll(fd), c.answer) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace service
