// The service's own handler chain, the cross-origin layer around a route table, served by the
// HTTP layer on a loopback port of the caller's choice. No route is registered, so every GET is
// the not-found answer and every OPTIONS the pre-flight answer, exactly as the service gives
// them; no database is needed.
#include <string>

#include "core/console.h"
#include "service/cors.h"
#include "service/http_server.h"
#include "service/router.h"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18080";
  service::Router router;
  const service::Handler handler = service::enableCORS(router.handler());
  core::fatal("", service::listenAndServe("127.0.0.1:" + port, handler));
}
