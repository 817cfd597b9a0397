// The metrics listener's address check, its three answers and its start. Readiness comes from
// the caller (the database's view of its servers), so the listener needs no database itself.
#include "service/metrics_listener.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "core/console.h"
#include "metrics/metrics.h"
#include "service/http_server.h"
#include "service/responses.h"

namespace metrics {
namespace {

// The length and digit checks come first so that std::stoi can neither throw nor overflow: at most
// it sees 99999. Leading zeros pass ("00080" is 80), while "0" and "65536" fail the range.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

void respondText(service::ResponseWriter& w, int status, std::string_view contentType,
                 std::string_view body) {
  w.header().set("Content-Type", contentType);
  // The answers tell the state of the moment, so no cache may keep one and replay it to a later
  // probe or scrape.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(body);
}

}  // namespace

std::optional<std::string> checkListenAddress(std::string_view value) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:9090"
  // gives "[::1]" and "9090". An empty host, as in ":9090", is refused below, although
  // Server::listen() itself would take it.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return "no port (expected IPv4:port or [IPv6]:port)";
  const std::string_view host = value.substr(0, colon);
  if (!isPort(value.substr(colon + 1))) return "the port is not a number from 1 to 65535";
  unsigned char address[16];
  // The size test keeps front() and back() off an empty host and the length size() - 2 from
  // wrapping round.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inside(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inside.c_str(), address) == 1) return std::nullopt;
    return "the host in brackets is not an IPv6 address";
  }
  // inet_pton looks up no names, so "localhost" is refused. It needs a terminated string, hence
  // the copy; the parsed bytes are not used.
  if (inet_pton(AF_INET, std::string(host).c_str(), address) == 1) return std::nullopt;
  return "the host is not an IPv4 address or a bracketed IPv6 address";
}

// `readiness` must hold a callable, since /readyz and /metrics both call it, on the connection
// loop's thread. /livez does not ask it: a process without a database is still alive.
service::Handler metricsHandler(Readiness readiness) {
  return [readiness = std::move(readiness)](service::ResponseWriter& w, service::Request& r) {
    if (r.method != "GET") return service::respondWithError(w, "404 page not found", 404);
    if (r.path == "/livez") return respondText(w, 200, "text/plain; charset=utf-8", "ok\n");
    if (r.path == "/readyz") {
      const std::optional<std::string> problem = readiness();
      if (problem) return respondText(w, 503, "text/plain; charset=utf-8", *problem + "\n");
      return respondText(w, 200, "text/plain; charset=utf-8", "ready\n");
    }
    if (r.path == "/metrics") {
      std::string text = exposition();
      text.append(
          "# HELP product_catalog_ready Whether a usable database server is known (1) or not (0).\n"
          "# TYPE product_catalog_ready gauge\n"
          "product_catalog_ready ");
      // A value from readiness() is a problem, so the gauge is 0 when there is one and 1 when
      // there is none.
      text.append(readiness() ? "0\n" : "1\n");
      return respondText(w, 200, "text/plain; version=0.0.4; charset=utf-8", text);
    }
    service::respondWithError(w, "404 page not found", 404);
  };
}

namespace {

class ServingListener final : public Listener {
 public:
  explicit ServingListener(Readiness readiness)
      : server_(metricsHandler(std::move(readiness)), 1, "metrics-loop") {
    // The limit has to be set before serve(), which start() calls later.
    server_.limitConnections(kListenerConnections);
  }
  // stop() makes serve() return, which ends the thread that join() waits for; a std::thread
  // destroyed while joinable would end the process. When listen() failed, no thread was started
  // and there is nothing to join.
  ~ServingListener() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string listen(const char* address) { return server_.listen(address); }
  void start() {
    // The thread uses `this`, so the object must stay at its address until the join; the
    // unique_ptr that startListener() gives out can be moved freely.
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "metrics-ctl");
      const std::string failure = server_.serve();
      // The service goes on without its metrics; the operator sees why.
      if (!failure.empty()) core::logLine("metrics listener stopped: " + failure);
    });
  }

 private:
  service::Server server_;
  std::thread thread_;
};

}  // namespace

ListenerStart startListener(const char* value, Readiness readiness) {
  if (!value || !*value) return {};
  const std::string prefix =
      "Invalid metrics listener address " + std::string(kListenVariable) + "=\"" + value + "\": ";
  if (auto problem = checkListenAddress(value)) return {prefix + *problem, nullptr};
  auto listener = std::make_unique<ServingListener>(std::move(readiness));
  if (std::string failure = listener->listen(value); !failure.empty()) {
    return {"Could not open the metrics listener: " + failure, nullptr};
  }
  // Metrics go on only once the address is open, so a failed start leaves them as they were, and
  // before the thread starts, so no scrape is served ahead of them.
  enable();
  listener->start();
  return {std::nullopt, std::move(listener)};
}

}  // namespace metrics
