// A body handed over as blocks is the same answer, byte for byte, as the same bytes written at
// once: framing (held back with its length, chunked, ended by closing, a HEAD's head alone) and
// order with the writes around it, also when the client reads slowly and the connection keeps
// the blocks for later.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "socket_client.h"
#include "test_chain.h"

namespace service {
namespace {

struct Shape {
  const char* name;
  std::string before;               // written with write() before the blocks
  std::vector<std::size_t> blocks;  // sizes of the blocks (0: an empty block)
  std::string after;                // written with write() after them
};

// The blocks of a shape, whose letters run on from block to block, so that any byte sent
// twice, left out or out of order shows.
std::vector<std::string> blocksOf(const Shape& shape) {
  std::vector<std::string> blocks;
  std::size_t position = 0;
  for (const std::size_t size : shape.blocks) {
    std::string& block = blocks.emplace_back(size, ' ');
    for (char& c : block) c = static_cast<char>('a' + position++ % 23);
  }
  return blocks;
}

const Shape kShapes[] = {
    {"small, held back", "", {3, 0, 40}, ""},
    {"small after a held write", "{", {100, 200}, "}"},
    {"large", "", {300000, 0, 1, 2 * 1024 * 1024, 70000}, ""},
    {"large after a held write, then more", "[", {500000, 600000}, std::string(5000, ']')},
    {"many blocks", "", std::vector<std::size_t>(150, 20000), "\n"},
    // Far more than the sockets' buffers take at once: the connection keeps blocks, some of
    // them partly sent, for later.
    {"larger than socket buffers", "", {1, 5 * 1024 * 1024 + 7, 3 * 1024 * 1024, 333}, ""},
};

Handler answerOfShapes() {
  return [](ResponseWriter* w, Request* r) -> core::Task<> {
    const Shape& shape = kShapes[std::stoul(r->rawQuery.substr(2))];
    w->header().set("Content-Type", "application/json");
    w->writeHeader(200);
    if (!shape.before.empty()) w->write(shape.before);
    std::vector<std::string> blocks = blocksOf(shape);
    if (r->path == "/blocks") {
      w->writeBlocks(std::move(blocks));
    } else {
      std::string joined;
      for (const std::string& block : blocks) joined.append(block);
      w->write(joined);
    }
    if (!shape.after.empty()) w->write(shape.after);
    co_return;
  };
}

// The answer to `request`, read by a client with a small receive buffer that waits before
// reading, so that the server keeps most of a large answer queued.
std::string slowExchange(int port, const std::string& request, bool headRequest) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int smallBuffer = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  connectTo(port, fd);
  sendText(fd, request);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string buffered;
  std::string response = readResponse(fd, buffered, headRequest);
  ::close(fd);
  return response;
}

TEST(AnswerBlocks, AreTheAnswerOfTheSameBytesWrittenAtOnce) {
  TestServer server(answerOfShapes());
  struct Form {
    const char* method;
    const char* version;
  };
  for (const Form form :
       {Form{"GET", "HTTP/1.1"}, Form{"GET", "HTTP/1.0"}, Form{"HEAD", "HTTP/1.1"}}) {
    const bool head = std::string(form.method) == "HEAD";
    for (std::size_t i = 0; i < std::size(kShapes); ++i) {
      const Shape& shape = kShapes[i];
      const auto request = [&](const char* path) {
        return std::string(form.method) + " " + path + "?s=" + std::to_string(i) + " " +
               form.version + "\r\nHost: a\r\n\r\n";
      };
      const std::string expected = withoutDate(exchange(server.port(), request("/joined"), head));
      const std::string got = withoutDate(slowExchange(server.port(), request("/blocks"), head));
      EXPECT_EQ(got.size(), expected.size())
          << shape.name << ", " << form.method << " " << form.version;
      EXPECT_TRUE(got == expected) << shape.name << ", " << form.method << " " << form.version;
      // The reference itself carries the whole body (or, for HEAD, none).
      std::size_t bodyBytes = shape.before.size() + shape.after.size();
      for (const std::size_t size : shape.blocks) bodyBytes += size;
      const std::string body = expected.substr(expected.find("\r\n\r\n") + 4);
      if (head) {
        EXPECT_EQ(body, "") << shape.name;
      } else {
        EXPECT_GE(body.size(), bodyBytes) << shape.name << ", " << form.version;
      }
    }
  }
}

}  // namespace
}  // namespace service
