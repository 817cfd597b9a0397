// Start-up, in its one fixed order: raise the limit of open descriptors and keep some back from
// the clients, draw the identifier generator's random state, take the process-wide settings
// (broken pipes, the allocator), read the operator's connection string when one is given, build
// the route table (whose paths label the request counts), open the metrics listener when the
// operator asks for one, connect to the database, announce, start the work pool, wrap the table
// in the cross-origin layer, take the stop signals, listen and serve.
// Every failure on this road ends the process through the fatal log; a stop by SIGTERM or
// SIGINT ends it with status 0 once the requests in progress are answered, every thread the
// service started has been joined, and main returns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "core/console.h"
#include "core/open_file_limit.h"
#include "core/processors.h"
#include "core/work_pool.h"
#include "database/client_pool.h"
#include "database/connect.h"
#include "database/connection_settings.h"
#include "database/readiness.h"
#include "metrics/metrics.h"
#include "products/endpoints.h"
#include "products/object_id.h"
#include "service/cors.h"
#include "service/http_server.h"
#include "service/metrics_listener.h"
#include "service/process_settings.h"
#include "service/request_metrics.h"
#include "service/router.h"
#include "service/stop_signals.h"

int main() {
  // The database pool and the metrics listener keep descriptors back from the clients.
  const core::DescriptorBudget descriptors =
      core::descriptorBudget(core::raiseOpenFileLimit(), database::kMaxPooledClients,
                             metrics::kListenerConnections, core::usableProcessors());
  metrics::setMaxConnections(descriptors.clientShare);
  if (const auto failure = products::initObjectIdGenerator()) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return products::kGeneratorFailureStatus;
  }

  service::ignoreBrokenPipes();
  service::applyAllocatorSettings();

  // A setting the operator must correct ends start-up as the metrics variable's does.
  const auto settings =
      database::readConnectionSettings([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
      });
  if (const auto* failure = std::get_if<database::SettingsError>(&settings)) {
    core::logLine(failure->line);
    return metrics::kStartupFailureStatus;
  }
  const std::string& connectionString = std::get<database::ConnectionSettings>(settings).uri;

  // The route table first: its paths label the request counts, which the metrics listener
  // may be asked for as soon as it listens.
  service::Router router;
  router.handle("/create", products::createProductHandler);
  router.handle("/products", products::getAllProductsHandler);
  router.handle("/get", products::getProductHandler);
  router.handle("/update", products::updateProductHandler);
  router.handle("/delete", products::deleteProductHandler);
  metrics::setRouteLabels(router.paths());

  // Before the database: the metrics count the client's commands from its first one.
  metrics::ListenerStart metricsListener =
      metrics::startListener(std::getenv(metrics::kListenVariable), database::readinessProblem);
  if (metricsListener.failure) {
    core::logLine(*metricsListener.failure);
    return metrics::kStartupFailureStatus;
  }

  if (const auto failure = database::connectToMongoDB(connectionString)) {
    core::fatal(failure->message, failure->errorText);
  }
  core::plainLine("Connected to MongoDB successfully");
  if (metrics::enabled()) database::startReadinessCheck();

  core::logLine("Server is running on port 8080");

  // Heavy bodies take at most half the processors, so that the loops and the database threads
  // always have the rest.
  core::WorkPool workPool(std::max(1, core::usableProcessors() / 2));
  core::WorkPoolScope workPoolInUse(&workPool);

  service::Server server(metrics::instrument(service::enableCORS(router.handler())));
  server.limitConnections(static_cast<int>(descriptors.clientShare));
  // Before the port opens: a stop sent as soon as the port answers must find its handler.
  const service::StopSignals stopSignals(server);
  if (std::string failure = server.listen(":8080"); !failure.empty()) core::fatal("", failure);
  if (std::string failure = server.serve(); !failure.empty()) core::fatal("", failure);

  // Stopped by a signal after every request was answered: the metrics listener's loop ends too,
  // then the database's threads, once no request can use them any more and before the
  // process's exit handlers run.
  metricsListener.listener.reset();
  database::closeClientPool();
  return 0;
}
