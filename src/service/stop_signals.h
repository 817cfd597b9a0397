// SIGTERM and SIGINT stop a server gracefully while a StopSignals lives; a second signal ends
// the process at once. The signals are taken on the server's control context (the thread that
// runs serve()), so the stop runs as ordinary code there, whatever the loops are doing.
#pragma once

#include <asio/signal_set.hpp>

namespace service {

class Server;

class StopSignals {
 public:
  // Before the server listens: a stop sent as soon as the port answers must find its handler.
  explicit StopSignals(Server& server);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  asio::signal_set signals_;
};

}  // namespace service
