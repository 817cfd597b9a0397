// The stop signals' handler: it only writes the server's stop descriptor (Server::stop is safe
// in a signal handler), and puts the default action back so that a second signal ends the
// process.
#include "service/stop_signals.h"

#include <signal.h>

#include <atomic>

#include "service/http_server.h"

namespace service {
namespace {

// The server that SIGTERM and SIGINT stop.
std::atomic<Server*> signalledServer{nullptr};

void onStopSignal(int) {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  if (Server* server = signalledServer.load()) server->stop();
}

}  // namespace

StopSignals::StopSignals(Server& server) {
  signalledServer.store(&server);
  struct sigaction action{};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

StopSignals::~StopSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  signalledServer.store(nullptr);
}

}  // namespace service
