// The HTTP/1.1 server layer: the listener, the readiness loop holding waiting connections,
// the workers that run requests, the request reader and the response framer. Requests the
// layer cannot serve are refused here with fixed answers; every other request goes to the one
// handler.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/accept_backoff.h"
#include "service/http.h"

namespace service {

// Listens on `address` (":8080" is every local address, IPv4 and IPv6) and serves `handler`.
// Gives the error's text when the listener cannot be opened ("listen tcp :8080: bind: Address
// already in use") or fails while serving, and "" after a stop by SIGTERM or SIGINT: accepting
// ends, requests in progress finish, connections close once between requests (idle ones at
// once). A second signal ends the process at once.
std::string listenAndServe(std::string_view address, const Handler& handler);

// One listener and its accept loop. listenAndServe is listen() then serve(); tests use the
// parts to serve on an ephemeral port ("127.0.0.1:0") inside the test process.
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; gives "" or the error's text.
  std::string listen(std::string_view address);
  // The port the listener is bound to.
  int port() const;
  // Accepts and serves until an accept fails for good (gives the error's text) or stop()
  // has let every connection finish (gives "").
  std::string serve();
  // Makes serve() return (connections already accepted go on).
  void closeListener();
  // The graceful stop; safe to call from a signal handler.
  void stop();

 private:
  std::shared_ptr<const Handler> handler_;
  std::string address_;
  std::string localAddress_;
  std::mutex mutex_;
  int listenFd_ = -1;
  int port_ = -1;
  std::shared_ptr<class ReadinessLoop> loop_;
  std::atomic<int> stopFd_{-1};
  std::atomic<bool> stopRequested_{false};
};

}  // namespace service
