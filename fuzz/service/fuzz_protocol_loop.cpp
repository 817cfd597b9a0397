// Request streams from arbitrary bytes, fed to the protocol loop of one connection over a
// socket pair: once in one piece and once cut at points drawn from the input. A piece is sent
// only when the server waits for bytes, as a slow client's would arrive: between heads, or in
// the middle of a body while a handler is suspended for the rest of it. The answers must be
// the same bytes both times (Date values aside): how the stream is cut must never change what
// is served. Everything runs on the fuzzer's thread; the harness stands in for the connection
// loop, resuming a handler that waits for its body once the next piece is in.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/socket_io.h"
#include "core/task.h"
#include "service/connection.h"
#include "service/cors.h"
#include "service/protocol_loop.h"
#include "service/router.h"

namespace {

// Every answer form: a body read whole (or refused over its cap), a short and a long answer,
// and the route table's own answers for everything else.
const service::Handler& handler() {
  static const service::Handler chain = [] {
    service::Router router;
    router.handle("/echo", [](service::ResponseWriter* w, service::Request* r) -> core::Task<> {
      std::string body;
      const service::BodyRead read = co_await r->readBody(&body, 4096);
      w->write(read == service::BodyRead::Complete   ? body
               : read == service::BodyRead::TooLarge ? "large"
                                                     : "failed");
    });
    router.handle("/long", [](service::ResponseWriter& w, service::Request&) {
      w.write(std::string(5000, 'x'));
    });
    return service::enableCORS(router.handler());
  }();
  return chain;
}

// One connection's server side, driven piece by piece.
class Session final : public service::Connection::InputWaiter {
 public:
  explicit Session(const std::vector<std::string_view>& pieces) : pieces_(pieces) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
      __builtin_trap();
    client_ = pair[0];
    connection_.emplace(pair[1], "fuzz:1");
    connection_->setInputWaiter(this);
  }
  ~Session() {
    connection_.reset();
    ::close(client_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void waitForInput(service::Connection&, std::coroutine_handle<> reader) override {
    reader_ = reader;
  }

  // Serves every piece and gives every byte the server wrote back.
  std::string run() {
    service::Connection& connection = *connection_;
    for (;;) {
      if (reader_) {
        // A handler waits for its body: the next piece, or the end of the stream.
        feed();
        if (!connection.readSome()) __builtin_trap();  // fed bytes or the end: never nothing
        std::exchange(reader_, {}).resume();
      } else if (!serving_) {
        if (next_ != NextStep::ReadHead) break;
        feed();
        const ssize_t n = connection.input().fill(connection.fd(), 4096);
        if (n <= 0) break;
        serve();
      } else {
        __builtin_trap();  // suspended without waiting for input
      }
      collect();
    }
    while (connection.hasUnsent() && !connection.failed()) {
      connection.flush();
      collect();
    }
    return answers_;
  }

 private:
  using NextStep = service::NextStep;

  core::Detached serveRequests() {
    serving_ = true;
    next_ = co_await service::serveBufferedRequests(&*connection_, &handler(), &stopping_);
    serving_ = false;
  }

  void serve() {
    serveRequests();
    // Answers the socket did not take wait for the client; the harness reads them at once.
    // Once one is out, the requests buffered behind it are served, as the loop does.
    while (!serving_ && connection_->hasUnsent() && !connection_->failed()) {
      collect();
      if (connection_->flush() && !connection_->failed() && next_ == NextStep::ReadHead)
        serveRequests();
    }
  }

  void feed() {
    if (next_piece_ == pieces_.size()) {
      ::shutdown(client_, SHUT_WR);
      return;
    }
    if (!core::writeAll(client_, pieces_[next_piece_++])) __builtin_trap();
  }

  void collect() {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      answers_.append(buffer, static_cast<std::size_t>(n));
  }

  const std::vector<std::string_view>& pieces_;
  std::size_t next_piece_ = 0;
  int client_ = -1;
  std::optional<service::Connection> connection_;
  std::coroutine_handle<> reader_;
  bool serving_ = false;
  NextStep next_ = NextStep::ReadHead;
  const std::atomic<bool> stopping_{false};
  std::string answers_;
};

// Date values vary with the clock; they are replaced by "D".
std::string withoutDates(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\nDate: ", at)) != std::string::npos;) {
    const std::size_t end = text.find("\r\n", at + 8);
    text.replace(at + 8, end - at - 8, "D");
    at += 9;
  }
  return text;
}

std::string serve(const std::vector<std::string_view>& pieces) { return Session(pieces).run(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As in the service: a client that went away must not end the process through a write.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte draws the cut points; the rest is the stream.
  std::uint32_t state = data[0] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    state = state * 1664525u + 1013904223u;
    const std::size_t length = 1 + (state >> 16) % 64;
    pieces.push_back(stream.substr(at, length));
    at += length;
  }
  if (withoutDates(serve({stream})) != withoutDates(serve(pieces))) __builtin_trap();
  return 0;
}
