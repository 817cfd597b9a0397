// The counting wrapper: it passes the response through, noting its status (200 when the
// handler writes a body without one, or writes nothing, as the framer answers then).
#include "service/request_metrics.h"

#include <chrono>
#include <exception>
#include <memory>

#include "metrics/metrics.h"

namespace metrics {
namespace {

class StatusRecorder final : public service::ResponseWriter {
 public:
  explicit StatusRecorder(service::ResponseWriter& inner) : inner_(inner) {}

  service::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  bool write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    return inner_.write(bytes);
  }
  bool writeBlocks(std::vector<std::string> blocks) override {
    if (status_ == 0) status_ = 200;
    return inner_.writeBlocks(std::move(blocks));
  }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  service::ResponseWriter& inner_;
  int status_ = 0;
};

// Ends the request's count on every way out; a handler that throws is counted as 500, the
// status its connection's end stands for.
class RequestCount {
 public:
  RequestCount(Endpoint endpoint, const StatusRecorder& recorder)
      : endpoint_(endpoint), recorder_(recorder), start_(std::chrono::steady_clock::now()) {
    requestStarted();
  }
  ~RequestCount() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    requestFinished(endpoint_, std::uncaught_exceptions() > 0 ? 500 : recorder_.status(), seconds);
  }
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;

 private:
  Endpoint endpoint_;
  const StatusRecorder& recorder_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

service::Handler instrument(service::Handler handler) {
  if (!enabled()) return handler;
  return [inner = std::make_shared<const service::Handler>(std::move(handler))](
             service::ResponseWriter* w, service::Request* r) -> core::Task<> {
    StatusRecorder recorder(*w);
    const RequestCount count(endpointOf(r->path), recorder);
    co_await (*inner)(&recorder, r);
  };
}

}  // namespace metrics
