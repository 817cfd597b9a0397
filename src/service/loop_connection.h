// One client connection as its connection loop holds it: the protocol's Connection, the
// loop's handle on the socket (registered with the loop's reactor once, for its whole life),
// and what the connection waits for. Only its loop's thread touches it; the completion
// handlers of its waits hold it alive, so a closed connection is freed when the last of them
// has run. While it waits for a next request with nothing of it received, it is on its loop's
// list of idle connections, in order of their last answers (connection_loop_limit.cpp).
#pragma once

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <optional>
#include <string>

#include "service/connection.h"
#include "service/protocol_loop.h"

namespace service {

class ConnectionLoop;

// Working: the protocol runs, or a request waits off the loop (for the database), which the
// loop's Resumer hands back. AwaitingBody: a request suspended until its body's next bytes.
enum class LoopPhase { Working, AwaitingHead, AwaitingBody, Flushing, Lingering, Closed };

struct LoopConnection final : Connection::InputWaiter {
  LoopConnection(ConnectionLoop& owner, asio::io_context& context, int fd,
                 std::string remoteAddress);
  // The Connection closes the descriptor; the loop's handle only leaves the reactor.
  ~LoopConnection();
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  void waitForInput(Connection&, std::coroutine_handle<> reader) override;

  ConnectionLoop& loop;
  Connection connection;
  asio::posix::stream_descriptor socket;
  LoopPhase phase = LoopPhase::Working;
  bool readWaitPending = false;
  bool writeWaitPending = false;
  std::coroutine_handle<> reader;  // the request's coroutine while it waits for its body
  NextStep afterFlush = NextStep::ReadHead;
  std::optional<asio::steady_timer> lingerTimer;
  std::chrono::steady_clock::time_point lingerUntil;
  bool begun = false;  // bytes of a request have arrived

  // On the loop's list of idle connections: its neighbours, older and newer, and since when.
  bool idleListed = false;
  LoopConnection* idleOlder = nullptr;
  LoopConnection* idleNewer = nullptr;
  std::chrono::steady_clock::time_point idleSince;
  // Its read was cancelled to close it for the connection share.
  bool closingForShare = false;
};

}  // namespace service
