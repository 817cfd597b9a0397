// The service's own handler chain, the cross-origin layer around a route table, served by the
// HTTP layer on a loopback port of the caller's choice. No route is registered, so every GET is
// the not-found answer and every OPTIONS the pre-flight answer, exactly as the service gives
// them; no database is needed. Its process-wide settings and stop are the service's.
#include <string>

#include "core/console.h"
#include "service/cors.h"
#include "service/http_server.h"
#include "service/process_settings.h"
#include "service/router.h"
#include "service/stop_signals.h"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18080";
  service::ignoreBrokenPipes();
  service::applyAllocatorSettings();
  service::Router router;
  service::Server server(service::enableCORS(router.handler()));
  const service::StopSignals stopSignals(server);
  if (std::string failure = server.listen("127.0.0.1:" + port); !failure.empty())
    core::fatal("", failure);
  if (std::string failure = server.serve(); !failure.empty()) core::fatal("", failure);
  return 0;
}
