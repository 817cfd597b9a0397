// The HTTP/1.1 server layer: the listener, the connection loops that own the connections
// (connection_loop.h), the request reader and the response framer. Requests the layer cannot
// serve are refused here with fixed answers; every other request goes to the one handler.
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/accept_backoff.h"
#include "service/http.h"

namespace service {

class ConnectionLoop;
struct LoopGroup;

// One listener and the connection loops that serve it. Tests serve on an ephemeral port
// ("127.0.0.1:0") inside the test process.
class Server {
 public:
  // `loops` connection loops (0: one per usable processor), whose threads are named
  // `threadName` and their number.
  explicit Server(Handler handler, int loops = 0, std::string threadName = "conn-loop-");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener (":8080" is every local address, IPv4 and IPv6); gives "" or the
  // error's text ("listen tcp :8080: bind: Address already in use").
  std::string listen(std::string_view address);
  // The port the listener is bound to.
  int port() const;
  // At most `connections` client connections open at once (0, the default: no limit); set
  // before serve(). At the share, the connection idle longest (between requests, or before its
  // first) is closed before another is taken; with none idle, new clients wait in the kernel's
  // queue until one closes. A stop takes from that queue only what the share has room for.
  void limitConnections(int connections);
  // Runs the loops, each on a thread of its own, and the server's own context (controlContext())
  // on the calling thread; returns once every loop has ended: after
  // the listener failed for good (gives the error's text; connections waiting on their clients
  // are closed, requests in progress finish), or after stop() has let every connection finish
  // (gives "").
  std::string serve();
  // Makes the listener fail, so that serve() returns its failure (tests end a server so).
  void closeListener();
  // The graceful stop, from any thread (before serve() too): accepting ends (new clients are
  // refused once it returns), requests in progress finish, connections close once between
  // requests (idle ones at once).
  void stop();
  // The context that serve() runs on its calling thread beside the loops, for work that
  // belongs to the server's life and must not wait for a loop's request (the stop signals).
  asio::io_context& controlContext() { return control_; }

 private:
  asio::io_context control_{1};
  std::unique_ptr<LoopGroup> group_;
  std::vector<std::unique_ptr<ConnectionLoop>> loops_;
  const std::string threadName_;
  std::string address_;
  int port_ = -1;
};

}  // namespace service
