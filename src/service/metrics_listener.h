// The metrics listener: a second HTTP listener, opened only when the operator names its address
// in PRODUCT_CATALOG_METRICS_LISTEN, that serves /metrics, /livez and /readyz through the same
// HTTP layer as the service (so with the same refusals) and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/http.h"

namespace metrics {

inline constexpr char kListenVariable[] = "PRODUCT_CATALOG_METRICS_LISTEN";
// The exit status of a start-up that the variable ends: a setting the operator must correct.
inline constexpr int kStartupFailureStatus = 2;
// The listener's connections open at once: scrapers and probes need few. Their descriptors are
// kept back from the service's clients, so a flood of clients never fails a health check; at
// the limit the listener closes its own idle connections as the service does.
inline constexpr int kListenerConnections = 64;

// Why the service is not ready to take requests (no usable database server is known), or
// empty when it is. Asked at every /readyz and scrape; it must not wait.
using Readiness = std::function<std::optional<std::string>()>;

// Checks the variable's value: "IPv4:port" or "[IPv6]:port", port 1 to 65535. Empty when it is
// well formed, else the reason.
std::optional<std::string> checkListenAddress(std::string_view value);

// The listener's handler: GET /metrics, /livez and /readyz; 404 for anything else.
service::Handler metricsHandler(Readiness readiness);

// The listener while it serves, on one connection loop of its own (the thread "metrics-loop0"),
// with its server's control context on the thread "metrics-ctl". Its end stops the listener
// and joins both.
class Listener {
 public:
  virtual ~Listener() = default;
};

struct ListenerStart {
  std::optional<std::string> failure;  // the text of the fatal line
  std::unique_ptr<Listener> listener;  // null when not asked for, or on a failure
};

// The start-up step. Unset or empty `value`: nothing at all. Else checks it, opens the
// listener, turns the metrics on and serves until the listener given back ends. Gives the
// text of the fatal line when the value is malformed or the address cannot be listened on.
ListenerStart startListener(const char* value, Readiness readiness);

}  // namespace metrics
