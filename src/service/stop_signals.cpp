// The first stop signal gives both signals back their default action, so that a second one
// ends the process, and starts the server's graceful stop.
#include "service/stop_signals.h"

#include <signal.h>

#include "service/http_server.h"

namespace service {

StopSignals::StopSignals(Server& server) : signals_(server.controlContext(), SIGTERM, SIGINT) {
  signals_.async_wait([this, &server](const asio::error_code& error, int) {
    if (error) return;
    asio::error_code ignored;
    signals_.clear(ignored);
    server.stop();
  });
}

}  // namespace service
